// What a file pattern's text says before it is expanded: where a bracket
// expression ends, and which `*` are wildcards. The same reading as the expansion's (glob(3) with
// `*`, `?` and `[...]` only, a backslash an ordinary character), so that
// the configuration counts the wildcards a scrape fills in.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quill::config {

// Where the bracket expression that opens at i ends (the index of its "]"),
// by the rules of fnmatch(3): a "]" right after "[", "[!" or "[^" is a
// member, and "[:", "[." and "[=" open a class, collating element or
// equivalence class that ends at ":]", ".]" or "=]". npos when it does not
// close, and the "[" is an ordinary character. The caller passes one path
// component: a bracket never spans a "/".
size_t GlobBracketEnd(std::string_view component, size_t i);

// The wildcard `*` of the pattern: a `*` inside a bracket expression is a
// member of it, no wildcard.
size_t GlobStars(std::string_view pattern);

// A ${N} in the path of a label file: where it stands, how long it is, and
// N (the N-th `*` of the glob, from 1). Any other "$" is an ordinary
// character.
struct LabelFileStar {
  size_t at;
  size_t size;
  size_t n;
};
std::vector<LabelFileStar> LabelFileStars(std::string_view path);

}  // namespace quill::config
