// The content rules of a watched file: which part of its text is the value
// (the whole text, a field, a line by its first word, a key's value), the
// factor it is multiplied by, and how an unparsable text is shown in its
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quill::collect {

// An unparsable file's text is shown in its error up to this many bytes: a
// number never needs more, and a large file must not flood the log on every
// scrape.
inline constexpr size_t kShownContent = 256;

// The text as "invalid numeric value: %s" shows it: control characters
// (U+0000 to U+001F, U+007F to U+009F) and invalid UTF-8 bytes escaped as
// "%q" escapes them (without the quotes), everything else unchanged, cut
// after kShownContent bytes (never inside a character) with
// " [... N more bytes]" naming the bytes left out.
[[nodiscard]] std::string ShownContent(std::string_view text);

// What of a file's content is the value: the whole trimmed text, or its
// field-th white-space-separated field (1-based; 0: the whole text), and a
// factor the parsed number is multiplied by (1: the number as written).
// In a key-value file, line (when not empty) selects the first line whose
// first word is line, or line and one ':'; field then counts on that line,
// and without field or key the value is the line's second field. key (when
// not empty) takes the value of the first NAME=VALUE word with that NAME,
// on the line selected or anywhere in the content; it is never given with
// a field.
struct ContentRule {
  uint32_t field = 0;
  double scale = 1;
  std::string_view line{};
  std::string_view key{};
};

// Parses the trimmed content by rule. Errors: "invalid numeric value: %s"
// for the whole text; with a field, "invalid numeric value in field N: %s"
// for the field's text and "invalid numeric value: field N missing in: %s"
// when the content (or the line selected) has fewer fields; with a line,
// "invalid numeric value: line %q missing in: %s"; with a key,
// "invalid numeric value in key %q: %s" and
// "invalid numeric value: key %q missing in: %s".
[[nodiscard]] Result<double> ParseContent(std::string_view text, const ContentRule& rule);

}  // namespace quill::collect
