// Unicode helpers the logger needs for the texts users configure: lower-case
// mapping (level names, size units), white-space trimming and the decimal
// digit class. Internal to the log module.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace quill::log::internal {

// Maps every character to its lower-case form (simple one-to-one mapping, so
// "İNFO" becomes "info" and the Kelvin sign becomes "k"). Bytes that are not
// valid UTF-8 become U+FFFD. ASCII texts take a fast path.
std::string ToLower(std::string_view s);

// Removes Unicode white space at both ends.
using ::quill::TrimSpace;

// True for decimal digits of any script (general category Nd).
bool IsDecimalDigit(char32_t r);

}  // namespace quill::log::internal
