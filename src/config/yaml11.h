// The YAML 1.1 meaning of plain scalars, resolved from their text: nulls
// (~, null), booleans (y, yes, on, ...), integers (1_000, 0x1F, 017, 0b101,
// 1:30; 0o17 is a text) and floats (1.5, 1.5e+3, .inf, 1:30.5; 1e3 is a
// text). The YAML parser only
// tells whether a scalar was plain, quoted or tagged; these rules give it
// its type. Also the check of the input text itself: valid UTF-8 (UTF-16
// with a byte-order mark is converted) without control characters.
//
// Internal to quill_config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill::config::yaml11 {

enum class Kind { Null, Bool, Int, Float, Str };

// "", "~", "null", "Null", "NULL".
bool IsNull(std::string_view s);

// y Y yes Yes YES true True TRUE on On ON, and the false forms n N no No NO
// false False FALSE off Off OFF; anything else gives nullopt.
std::optional<bool> ParseBool(std::string_view s);

enum class IntForm { NotInt, Ok, Overflow };
// An integer in one of the forms [-+]0b101, 0x1F, 017, 1_000, 1:30
// (base 60). Underscores may follow any digit. Overflow means the form is
// an integer's but the value does not fit in int64.
IntForm ParseInt(std::string_view s, int64_t& out);

// A float in one of the forms [-+]1.5, 1., .5, 1.5e+3, 1.e-3, 1_000.5, 1:30.5
// (base 60), [-+].inf, .nan (any of the three spellings inf Inf INF).
// Values beyond the double range give an infinity, tiny ones zero.
bool ParseFloat(std::string_view s, double& out);

// A YAML 1.1 integer or float, or a float in the exponent forms of later
// YAML versions (1e3, 1.5e3, 0.1E-2); for keys of our own that take a
// number, which accepted these before they were texts.
bool ParseNumberText(std::string_view s, double& out);

// The type of a plain scalar. Integers that overflow are still Int.
Kind Resolve(std::string_view s);

// The tag name of a resolved kind as messages show it: "!!int".
std::string_view KindTag(Kind k);

// Truncates a double toward zero into int64; nullopt for NaN, infinities
// and values that do not fit.
std::optional<int64_t> TruncateToInt64(double d);

// Checks the raw bytes of a YAML stream and returns the text to parse:
// UTF-16 with a byte-order mark (either order) is converted to UTF-8; the
// text must be valid UTF-8 and hold only printable characters (tab, line
// feed and carriage return allowed). Errors name the line and column.
[[nodiscard]] Result<std::string> PrepareText(std::string_view raw);

// The prepared text as the YAML parser is to read it: a UTF-8 byte-order
// mark that begins the stream is no content and is dropped, and a
// directive other than %YAML and %TAG before a document is ignored (it
// becomes a comment, so that every line keeps its number).
std::string StreamContent(std::string_view text);

}  // namespace quill::config::yaml11
