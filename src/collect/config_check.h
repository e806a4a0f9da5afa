// The problems of a collector configuration that the service meets only at
// scrape time, found with the code a scrape runs: a gauge whose name or
// labels cannot be built, and series that clash (each an error: a scrape
// with them fails), and patterns that match nothing or whose matches cannot
// be read now (warnings). The configuration checker reports them all; a
// reload takes a configuration only when none of them is an error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/collector_config.h"

namespace quill::collect {

// What messages call each configured entity, and the line it starts on, as
// the file's text writes them (also when the file cannot be loaded).
class EntityNames {
 public:
  EntityNames() = default;
  // The entities of a collector file's text; none when it cannot be read.
  static EntityNames Of(const std::string& text);

  // The line entity i starts on, or 0.
  int Line(size_t i) const { return i < lines_.size() ? lines_[i] : 0; }
  // "entities[2] \"temp\"", or "entities[2]" for an entity without a name.
  std::string Name(size_t i) const;
  // A message that begins "entities[N]" (and not "entities[N].key") with the
  // entity named as Name names it.
  std::string Naming(std::string_view text) const;

 private:
  std::vector<int> lines_;
  std::vector<std::string> names_;
};

struct ConfigProblem {
  bool error = false;  // else a warning
  int line = 0;        // 0 where no line applies
  std::string text;
  // An error of series that clash (alike, help differing, names written
  // alike): with drop_bad_series the scrape leaves the later one out instead.
  bool clash = false;
};

// The problems of a loaded configuration, entities named by names, in
// configuration order. Only the files the patterns match now are read; no
// other watched file is, and no error depends on what a file holds.
[[nodiscard]] std::vector<ConfigProblem> SeriesProblems(const std::shared_ptr<const config::Config>& cfg,
                                                        const EntityNames& names);

}  // namespace quill::collect
