// The number syntax of a watched file: white space trimming and the exact
// forms a file's content may take (decimal, hexadecimal with a binary
// exponent, infinities, NaN, underscores between digits).
#pragma once

#include <optional>
#include <string_view>

namespace quill::collect {

// Removes white space at both ends: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. A byte
// that is not valid UTF-8 stops the trimming at its end.
std::string_view TrimSpace(std::string_view s);

// Parses the whole text as a 64-bit float, correctly rounded (ties to even).
// Empty when the text is not one of the accepted forms or its magnitude
// rounds beyond the largest finite value; a number too small to represent
// gives zero (or a subnormal) of its sign.
std::optional<double> ParseNumber(std::string_view s);

}  // namespace quill::collect
