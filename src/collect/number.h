// The number syntax of a watched file: white space trimming and the exact
// forms a file's content may take (decimal, hexadecimal with a binary
// exponent, infinities, NaN, underscores between digits).
#pragma once

#include <optional>
#include <string_view>

#include "base/text.h"

namespace quill::collect {

// Removes white space at both ends (see base/text.h for the list).
using ::quill::TrimSpace;

// Parses the whole text as a 64-bit float, correctly rounded (ties to even).
// Empty when the text is not one of the accepted forms or its magnitude
// rounds beyond the largest finite value; a number too small to represent
// gives zero (or a subnormal) of its sign.
std::optional<double> ParseNumber(std::string_view s);

}  // namespace quill::collect
