// The status page: every watched file, what the exporter makes of it right
// now (the value a scrape would publish, or why it would leave the file out),
// how long the read took and when the file was last modified. Rendered as an
// HTML page in the landing page's look (/status) and as a JSON array for
// scripts (/status.json). The caller reads the files; this file only writes
// what it is given, escaping every text that comes from files or
// configuration. The page holds no script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::http {

inline constexpr std::string_view kStatusPagePath = "/status";
inline constexpr std::string_view kStatusJsonPath = "/status.json";
inline constexpr std::string_view kStatusJsonContentType = "application/json";

// Both forms are served as documents that can run nothing: no script, no
// frame, no form, nothing fetched but the page's own icon; its inline style
// sheet is the one thing allowed. And no client may take them for another
// type than the one sent.
inline constexpr std::string_view kStatusPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// One watched file.
struct StatusRow {
  std::string name;     // the metric name as the exposition writes it
  std::string file;     // the path as configured, or the file a pattern matched
  std::string pattern;  // the pattern the file matched; empty for a file of its own
  // The gauge's labels in label-name order, names as the exposition writes
  // them.
  std::vector<std::pair<std::string, std::string>> labels;
  bool ok = false;    // the gauge would be published
  std::string value;  // when ok: the value as the text exposition writes it
  std::string error;  // when not ok: why the file is left out
  int64_t readNanos = 0;
  // Seconds and nanoseconds since the epoch; empty when the file could not
  // be opened.
  std::optional<int64_t> modifiedNanos;
};

struct StatusReport {
  std::string service;  // shown as title and heading
  std::string version;
  int64_t madeNanos = 0;  // when the files were read, since the epoch
  std::vector<StatusRow> rows;
};

// The HTML page: a heading, a line counting the files read and failed with
// the time the page was made, and one table row per file: the failed ones
// first, then the ones read, each in the order of the report.
std::string RenderStatusPage(const StatusReport& report);

// The JSON array, one object per row in the order of the report, with the
// keys, in this order, "name",
// "file", "pattern" (null for a file of its own), "labels" (an object),
// "ok", "value" (a string, null when not ok),
// "error" (null when ok), "read_seconds" and "modified_seconds" (null when
// unknown), and a line feed. Invalid UTF-8 is written as U+FFFD, so the body
// is always valid JSON.
std::string RenderStatusJson(const StatusReport& report);

}  // namespace quill::http
