// The collector configuration: which files are published, under which names,
// help texts and labels. Loaded once at start from a fixed path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/ignored_keys.h"

namespace quill::config {

// The fixed path of the collector configuration.
inline constexpr const char* kCollectorConfigPath = "/etc/talvo-exporter/quillstat.yaml";
// When set and not empty, names another path (tests, the demo, users
// without root).
inline constexpr const char* kCollectorConfigEnv = "QUILLSTAT_COLLECTOR_CONFIG";

struct Entity {
  std::string File;
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string Help;
  // Opt-in keys; absent, the entity reads File as a whole number.
  // A pattern given instead of File; each match is one series.
  std::optional<std::string> Glob{};
  // Label names for the text each `*` of Glob matched, in order (no more
  // than there are `*`).
  std::vector<std::string> GlobLabels{};
  // A factor applied to the parsed value: finite and not zero.
  std::optional<double> Scale{};
  // The 1-based white-space-separated field of the content to read.
  std::optional<int64_t> Field{};
  // The kind of series published: a gauge, or a counter (the value is
  // served as read).
  enum class Kind : uint8_t { Gauge, Counter };
  Kind Type = Kind::Gauge;
  // In a key-value file: the first line whose first word is Line (or Line
  // and one ':') holds the value; Field then counts on that line.
  std::optional<std::string> Line{};
  // The value of the first NAME=VALUE word with this NAME, on the line
  // selected, or anywhere in the content.
  std::optional<std::string> Key{};
  // Labels whose values are read, at every scrape, from files beside the
  // watched one: label name to path (relative to the watched file's folder;
  // ${N} is the text the N-th `*` of the glob matched).
  std::map<std::string, std::string> LabelFiles{};
  // A file that does not exist is no error: no series, nothing logged
  // above debug.
  bool Optional = false;

  friend bool operator==(const Entity&, const Entity&) = default;
};

struct Config {
  std::vector<Entity> Entities;
  bool PathAsLabelEnabled = false;

  friend bool operator==(const Config&, const Config&) = default;
};

// Decodes YAML text into a collector configuration (lenient rules); the
// error carries the YAML reader's text. Only the first document counts; an
// empty text gives an empty configuration. Text must be UTF-8 (UTF-16 with a
// byte-order mark is converted).
// With ignored, the keys passed over are noted there (those of the top
// level that no reader of the file knows, and those of an entity).
[[nodiscard]] Result<Config> DecodeCollectorConfig(const std::string& yaml);
[[nodiscard]] Result<Config> DecodeCollectorConfigNotingIgnored(const std::string& yaml,
                                                                std::vector<IgnoredKey>* ignored);

// Loads the collector configuration. The error is the text of the fatal
// start-up line the caller writes: "empty yaml config path", "can't
// normalize yaml config path", "can't read yaml config: %v" or "can't parse
// yaml config: %v".
[[nodiscard]] Result<std::shared_ptr<const Config>> LoadConfig(const std::string& path);

// The path to load: the environment override when set and not empty, else
// the fixed path.
std::string CollectorConfigPath();

}  // namespace quill::config
