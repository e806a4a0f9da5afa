// Human-readable byte sizes, as the log section's `max_size` is written:
// "10MB", "512", "1.5k", "1,024 KiB", "4 GiB".
//
//   Result<uint64_t> n = log::ParseByteSize("10MB");   // 10000000
//
// A number (ASCII digits with at most one point; commas are thousands
// separators and dropped) and an optional unit, compared after trimming and
// lower-casing: b, k/kb, ki/kib, m/mb, mi/mib, ... up to e/eb, ei/eib.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace quill::log {

// Errors: the number reader's `strconv.ParseFloat: parsing "x": invalid
// syntax` or `... value out of range`, "unhandled size name: <unit>" and
// "too large: <input>" (for 2^64 bytes and more).
[[nodiscard]] Result<uint64_t> ParseByteSize(std::string_view s);

// The signed size limit a FileRotator holds. Sizes from 2^63 bytes up do not
// fit and saturate at the largest signed count, which means "never rotate by
// size".
constexpr int64_t SizeLimit(uint64_t bytes) {
  return bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

}  // namespace quill::log
