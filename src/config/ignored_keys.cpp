#include "config/ignored_keys.h"

#include <algorithm>
#include <vector>

namespace quill::config {
namespace {

// The edits that turn a into b: insertions, deletions, changes and swaps
// of two neighbours, each one edit.
size_t editDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<size_t> d((n + 1) * (m + 1));
  auto at = [&](size_t i, size_t j) -> size_t& { return d[i * (m + 1) + j]; };
  for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

}  // namespace

std::string NearestKey(std::string_view key, std::span<const std::string_view> known) {
  // Keys are short; a long text is no misspelt key.
  constexpr size_t kLongest = 64;
  if (key.empty() || key.size() > kLongest) return "";
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view k : known) {
    size_t dist = editDistance(key, k);
    if (dist < bestDistance && dist < key.size()) {
      best = k;
      bestDistance = dist;
    }
  }
  if (!best.empty()) return std::string(best);
  // A key cut short, or run on: path_as_label for path_as_label_enabled.
  constexpr size_t kShortestStart = 4;
  for (std::string_view k : known) {
    if (key.size() >= kShortestStart && (k.starts_with(key) || key.starts_with(k))) return std::string(k);
  }
  return "";
}

}  // namespace quill::config
