// Durations: signed 64-bit counts of nanoseconds, with their text forms
// ("1h0m0s", "1.5s", "500ms", "0s") and the parser of "1s", "7h30m", "-1.5ms".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill {

struct Duration {
  int64_t ns = 0;
  friend bool operator==(Duration a, Duration b) { return a.ns == b.ns; }
};

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Parses an optional sign and a sequence of decimal numbers (fractions
// allowed), each with a unit ns, us, µs (the micro sign), ms, s, m or h; a bare "0" needs
// none. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "90"`, `time: unknown unit "d" in duration "7d"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// 1h0m0s, 1m30s, 1.5s, 500ms, 1.5µs, 0s; a leading minus when negative.
std::string FormatDuration(Duration d);

}  // namespace quill
