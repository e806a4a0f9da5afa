// Keys the configuration readers pass over: a key no reader of its level
// knows has no effect, and the service says nothing of it. A reader can
// note each one (its line, where it stands, and the known key it most
// likely meant) for the checker to report.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::config {

struct IgnoredKey {
  int line = 0;
  // Where the key stands: "" at the top level, "log", "entities[2]".
  std::string where;
  std::string key;
  // The known key of that level it most likely meant, or "".
  std::string meant;

  friend bool operator==(const IgnoredKey&, const IgnoredKey&) = default;
};

// The keys of the top level that some reader of the file knows: the
// service's, the scrape settings', the collector's and the extensions.
inline constexpr std::string_view kTopLevelKeys[] = {"log",        "address",  "port",     "metricsPath",
                                                     "scrape_uri", "insecure", "entities", "path_as_label_enabled",
                                                     "extensions"};

// The known key nearest to key: one edit away or two (a letter added,
// dropped, changed, or two neighbours swapped), or the start of the other;
// "" when none is near.
std::string NearestKey(std::string_view key, std::span<const std::string_view> known);

}  // namespace quill::config
