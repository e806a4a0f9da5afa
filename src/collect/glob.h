// File patterns whose matches are watched files. A pattern is expanded by
// the C library's glob(3) with `*`, `?` and `[...]` as its only special
// characters: no tilde, brace or variable expansion, and a backslash is an
// ordinary character (so every `*` outside a bracket expression is a
// wildcard, as the configuration counts them). Nothing runs a shell. The work of one
// expansion is bounded: it stops after a number of directory entries, and
// at a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quill::collect {

struct GlobMatch {
  std::string path;
  // The text each wildcard `*` of the pattern matched, in pattern order.
  std::vector<std::string> stars;
};

struct GlobLimits {
  // Directory entries looked at in one expansion, at most.
  size_t maxEntries = 100000;
  // Matches kept, at most.
  size_t maxMatches = 10000;
  // The expansion gives up here, on the steady clock's scale as read from
  // clock (the system's when none is given).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const quill::Clock* clock = nullptr;
};

// The pattern's matches, sorted by their bytes; none is no error. Errors:
// "glob PATTERN: more than N directory entries", "glob PATTERN: more than N
// matches", "glob PATTERN: scrape deadline exceeded", and the system's
// ("glob PATTERN: invalid argument" for a NUL byte, "glob PATTERN: cannot
// allocate memory").
[[nodiscard]] Result<std::vector<GlobMatch>> ExpandGlob(const std::string& pattern, const GlobLimits& limits = {});

// The text each wildcard `*` of pattern matched in path, which pattern
// matches (a path that glob(3) gave for it); where a text can be split in
// several ways, each `*` takes as little as it can. Empty when it does not
// match.
[[nodiscard]] std::optional<std::vector<std::string>> StarTexts(std::string_view pattern, std::string_view path);

}  // namespace quill::collect
