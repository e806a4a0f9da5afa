// The service configuration file: the log section, the listen address and
// port and the metrics path (the service configuration), and the scrape
// settings; their compiled defaults; the decoders; and the two readers that
// run during set-up, each logging its own outcome.
//
// Decoding is all or nothing: a text that fails to decode leaves the record
// as it was. Keys no record knows are ignored, absent keys keep the value
// the record had, and a null value empties its field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/ignored_keys.h"

namespace quill::config {

// The log section, key `log`: level, log_path, max_size, max_age.
struct LogConfig {
  std::string Level = "debug";
  std::string LogPath = "/var/log/exporter.log";
  // A human-readable byte size, parsed by log set-up.
  std::string MaxSize = "10MB";
  Duration MaxAge{168 * kHour};

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

// The service configuration: keys log, address, port, metricsPath.
// Default-constructed, it holds the compiled defaults.
struct ServiceConfig {
  LogConfig Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 8080;
  std::string MetricsPath = "/metrics";

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// The scrape settings: keys scrape_uri and insecure. They start empty.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The compiled defaults of the service configuration.
const ServiceConfig& DefaultServiceConfig();

// Decodes the service keys of a YAML text into inout. Text fields take any
// scalar as written; port takes a YAML 1.1 integer (a float is truncated);
// max_age a duration text or a count of nanoseconds; a null log empties the
// whole section. An empty text, or one holding only comments, changes
// nothing. On error inout is unchanged and the error carries the YAML
// reader's text. With ignored, the keys passed over are noted there (those
// of the top level that no reader of the file knows, and those in log).
[[nodiscard]] Status DecodeServiceConfig(const std::string& yaml, ServiceConfig& inout);
[[nodiscard]] Status DecodeServiceConfigNotingIgnored(const std::string& yaml, ServiceConfig& inout,
                                                      std::vector<IgnoredKey>* ignored);

// Decodes the scrape keys of a YAML text into inout; insecure takes a YAML
// 1.1 boolean. A text with no document at all (empty, or only comments) is
// the error "EOF". On error inout is unchanged. With ignored, the keys of
// the top level that no reader of the file knows are noted there.
[[nodiscard]] Status DecodeSettings(const std::string& yaml, Settings& inout);
[[nodiscard]] Status DecodeSettingsNotingIgnored(const std::string& yaml, Settings& inout,
                                                 std::vector<IgnoredKey>* ignored);

// Reads the whole file into cfg and logs the outcome:
//   "Failed to read config file: %v" (error), "Use default config" (info);
//   "Failed to parse config file: %v" (error), "Use default config" (info);
//   "Loaded config file from: %s", "CommonConfig file loaded" (info).
// cfg keeps its values on any failure.
void LoadServiceConfig(const std::string& path, ServiceConfig& cfg);

// Decodes the scrape settings of the file into dest. When the file's status
// cannot be obtained: logs "%s file not found" (error) and "Use default
// config" (debug), returns success. When it cannot be opened: logs "Failed
// to open config file: " with the error (error) and returns the error.
// Otherwise returns the read or decode error, if any (dest unchanged).
[[nodiscard]] Status Unpack(const std::string& path, Settings& dest);

}  // namespace quill::config
