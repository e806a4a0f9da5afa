/*
 * Reads patterns as text, without touching the file system, so that wildcards can be counted and
 * ${N} references located. GlobStars counts through forEachElement, which cuts the pattern at each
 * slash and uses GlobBracketEnd to step over bracket expressions; LabelFileStars is a separate
 * scan.
 */
#include "config/glob_pattern.h"

namespace quill::config {
namespace {

// Calls f(c) for each character of the pattern that stands outside a
// bracket expression (an ordinary "[" as '\0'), and f('[') for each
// bracket expression.
template <class F>
void forEachElement(std::string_view pattern, F&& f) {
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    std::string_view component = pattern.substr(start, slash - start);
    for (size_t i = 0; i < component.size(); ++i) {
      if (component[i] == '[') {
        size_t end = GlobBracketEnd(component, i);
        if (end != std::string_view::npos) {
          f('[');
          // Resumes after the "]", so a member `*` is never passed on: "a[*]*" has one wildcard.
          i = end;
          continue;
        }
        f('\0');  // an ordinary "["
        continue;
      }
      f(component[i]);
    }
    start = slash + 1;
  }
}

}  // namespace

size_t GlobBracketEnd(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const char close[] = {p[j + 1], ']', '\0'};
      // The search starts past the opening pair, so the "]" of a class does not end the bracket:
      // in "[[:alpha:]]" it finds 8, j becomes 10 and 10 is returned.
      const size_t end = p.find(close, j + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      j = end + 2;
      continue;
    }
    ++j;
  }
  return j < p.size() ? j : std::string_view::npos;
}

size_t GlobStars(std::string_view pattern) {
  size_t stars = 0;
  forEachElement(pattern, [&](char c) { stars += c == '*' ? 1 : 0; });
  return stars;
}

std::vector<LabelFileStar> LabelFileStars(std::string_view path) {
  std::vector<LabelFileStar> out;
  for (size_t i = 0; i + 3 < path.size(); ++i) {
    if (path[i] != '$' || path[i + 1] != '{') continue;
    size_t j = i + 2;
    size_t n = 0;
    while (j < path.size() && path[j] >= '0' && path[j] <= '9') {
      // A number beyond any count of `*` stays beyond it.
      n = n < 1000000 ? n * 10 + static_cast<size_t>(path[j] - '0') : n;
      ++j;
    }
    // No digits or no closing brace: not a reference. For "${12}" at 0, j is 4, giving size 5 and
    // n 12.
    if (j == i + 2 || j >= path.size() || path[j] != '}') continue;
    out.push_back(LabelFileStar{i, j + 1 - i, n});
    i = j;
  }
  return out;
}

}  // namespace quill::config
