// Text helpers shared by every module: UTF-8 decoding and validation,
// quoting in the double-quoted, backslash-escaped form of "%q", and escaping
// for HTML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill {

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// sets width to the bytes used. An invalid or truncated sequence gives
// kRuneError with width 1 (width 0 for an empty input).
inline constexpr char32_t kRuneError = 0xFFFD;
char32_t DecodeRune(std::string_view s, int& width);

// Decodes the last UTF-8 sequence of s (same conventions as DecodeRune).
char32_t DecodeLastRune(std::string_view s, int& width);

// True when s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// True for characters that print as themselves: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// "%q": double quotes; \a \b \f \n \r \t \v \\ \"; other control bytes and
// invalid UTF-8 bytes as \xhh; non-printable non-ASCII as \uhhhh or
// \Uhhhhhhhh; printable characters unchanged.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// What AppendHTMLEscaped does with the bytes that are no markup.
enum class HtmlBytes {
  // Copied unchanged.
  AsIs,
  // Control characters and bytes of invalid UTF-8 as visible \xhh (two
  // lower-case hex digits), so that a page stays valid UTF-8 whatever the
  // text holds; valid UTF-8 sequences unchanged.
  Visible,
};

// Text as HTML character data or attribute value: < > & " ' as "&lt;",
// "&gt;", "&amp;", "&#34;" and "&#39;", the other bytes as `bytes` says.
void AppendHTMLEscaped(std::string& out, std::string_view s, HtmlBytes bytes);

// Whether a text passes as a bare word in the console layout: empty, or only
// ASCII letters, digits and - . / @ ^ _ +.
bool IsBareWord(std::string_view s);

// Unicode white space: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

// Removes white space at both ends. Bytes that are not valid UTF-8 are not
// white space and stop the trimming at their end.
std::string_view TrimSpace(std::string_view s);

}  // namespace quill
