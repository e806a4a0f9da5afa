/*
 * Trims blanks from the header value, parses it as seconds and sets the deadline on the steady
 * clock.
 */
#include "app/scrape_deadline.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quill::app {

std::optional<std::chrono::steady_clock::time_point> ScrapeDeadline(std::string_view header, Duration margin,
                                                                    std::chrono::steady_clock::time_point start) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  // The end check refuses trailing text: "10s" parses as 10 but stops at the "s".
  if (header.empty() || ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan"; the upper bound keeps the nanosecond cast in range.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds >= 86400) return std::nullopt;
  const auto timeout = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  const auto least = timeout / 10;
  const auto kept = std::max(std::chrono::nanoseconds(margin.ns), least);
  // With a 10 s timeout, a 0.5 s margin becomes 1 s, giving start + 9 s; a 20 s margin is capped
  // at 10 s, giving start.
  return start + timeout - std::min(kept, timeout);
}

}  // namespace quill::app
