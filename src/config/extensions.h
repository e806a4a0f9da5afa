// The `extensions` section of the service configuration file: opt-in
// features beyond the exporter's standard behaviour. Every switch is off
// unless the operator sets it, so a file without the section (or a file
// that is missing or cannot be parsed) changes nothing.
//
//   extensions:
//     status_metrics: true
//     scrape_timeout_margin: 250ms
//
// The section is strict, unlike the rest of the file: an unknown key or a
// value of the wrong type is an error naming the key, the line and the
// file, and the caller ends the start with it.
#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace quill::config {

struct Extensions {
  // Status families (file up, modification time, scrape duration, ...).
  bool StatusMetrics = false;
  // Every log entry also to standard error, in the file's line layout.
  bool LogToStderr = false;
  // Stop waiting for file reads at the scrape timeout Prometheus announces,
  // less ScrapeTimeoutMargin.
  bool HonorScrapeTimeout = false;
  // A duration text ("500ms", "1.5s") or a plain number of seconds (0.5).
  // Never negative.
  Duration ScrapeTimeoutMargin{500 * kMillisecond};
  // SIGHUP re-reads the collector configuration.
  bool ReloadOnSighup = false;
  // The status page (/status and /status.json).
  bool StatusPage = false;
  // The path of a web configuration file (TLS, basic authentication);
  // empty: none.
  std::string WebConfigFile;
  // The process families of the Prometheus client libraries (CPU time,
  // memory, descriptors, start time).
  bool ProcessMetrics = false;
  // `log_read_errors: on_change`: a file's read error is logged when it
  // first appears and when its text changes, and its next good read says
  // so once. `every_scrape` (the default): at every scrape.
  bool LogReadErrorsOnChange = false;
  // Series that would fail the whole scrape (duplicates, help or type
  // clashes, names invalid in the negotiated scheme) are left out instead,
  // and the scrape answers with the rest.
  bool DropBadSeries = false;

  friend bool operator==(const Extensions&, const Extensions&) = default;
};

// Decodes the `extensions` section of a service configuration text. A text
// that does not parse, has no document, or holds no `extensions` key (or a
// null one) gives the defaults: the service-file reader reports such a file
// on its own. Errors read "line 3: unknown key extensions.colour" or
// "line 2: cannot unmarshal !!str `maybe` into bool (key
// extensions.status_metrics)"; only the first problem is given.
[[nodiscard]] Result<Extensions> DecodeExtensions(const std::string& yaml);

// Reads the file and decodes its `extensions` section. A file that cannot
// be read gives the defaults. The error names the file:
// "invalid extensions section in config file /etc/x.yaml: line 3: unknown
// key extensions.colour". Logs nothing.
[[nodiscard]] Result<Extensions> LoadExtensions(const std::string& path);

}  // namespace quill::config
