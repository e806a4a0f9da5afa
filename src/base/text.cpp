/*
 * Decodes, checks, escapes and trims UTF-8 text. DecodeRune is the base: the validator, the
 * quoting, the HTML escaping and the trimming step through non-ASCII text by the width it reports.
 * They share one convention: kRuneError together with width 1 means a malformed byte, and the
 * width is tested too, so that a valid longer sequence decoding to kRuneError itself is still
 * accepted. ASCII bytes are mostly handled before any decoding.
 */
#include "base/text.h"

#include <algorithm>
#include <iterator>

namespace quill {

// The first byte fixes the sequence length and the allowed range of the second byte. Width is 0
// only for empty input and 1 for a malformed sequence, so a caller that skips width bytes moves on
// by one byte and tries again there.
char32_t DecodeRune(std::string_view s, int& width) {
  if (s.empty()) {
    width = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c0 = p[0];
  // The error returns below rely on this width; it is raised only once a whole sequence has been
  // checked.
  width = 1;
  if (c0 < 0x80) return c0;
  // The bounds test comes first, so a sequence cut off by the end of s counts as malformed and is
  // not read past.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2. C3 A9
  // gives 3 << 6 | 0x29, which is 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kRuneError;
    unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0, a second byte below A0 would encode a value under 0x800, which fits in two bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(2)) return kRuneError;
    width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kRuneError;
    unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // 0x10FFFF, the last code point.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return kRuneError;
    width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  // Stray continuation bytes, C0, C1 and F5 upwards end here.
  return kRuneError;
}

// Finds a likely start byte from the end, then lets DecodeRune judge the sequence forwards, so
// both directions accept the same encodings.
char32_t DecodeLastRune(std::string_view s, int& width) {
  if (s.empty()) {
    width = 0;
    return kRuneError;
  }
  // Walk back over at most three continuation bytes to a start byte.
  size_t end = s.size();
  size_t start = end - 1;
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  int w = 0;
  char32_t r = DecodeRune(s.substr(start), w);
  // The sequence must end exactly at the end of s. For C3 A9 80 the walk stops at C3, which
  // decodes with width 2 of 3 bytes, so the final 80 is reported as a malformed byte of its own.
  if (start + static_cast<size_t>(w) != end) {
    width = 1;
    return kRuneError;
  }
  width = w;
  return r;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int w = 0;
    char32_t r = DecodeRune(s.substr(i), w);
    if (r == kRuneError && w == 1) return false;
    i += static_cast<size_t>(w);
  }
  return true;
}

// Picks the shortest encoding by size and does not check that r is a valid code point. 0x20AC
// takes three bytes: E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Both ends are inclusive. The search in IsPrint needs the ranges ascending and free of overlap.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Generated from the Unicode data (Unicode 15.0) by
// scripts/gen_unicode_printable.py: letters, marks, numbers, punctuation,
// symbols and the ASCII space, in ascending order.
constexpr RuneRange kPrintable[] = {
#include "base/unicode_printable.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x7F) return r >= 0x20;
  // The first range whose end is at or after r holds r, if any does.
  const RuneRange* it = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                         [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != std::end(kPrintable) && it->lo <= r;
}

// Appends s in double quotes after what out already holds. Printable characters stay readable, and
// the rest become escapes, so the result has no raw control or malformed bytes.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // The continue in these cases goes on with the while loop, which is why i is advanced before
      // the switch.
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    int w = 0;
    char32_t r = DecodeRune(s.substr(i), w);
    // Only the one bad byte is escaped; decoding resumes at the byte after it.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i, static_cast<size_t>(w)));
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r >> sh) & 0xF];
    }
    i += static_cast<size_t>(w);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// The five HTML special characters are escaped in either mode. With AsIs other bytes pass through
// untouched, malformed ones included; otherwise control bytes, newline and tab among them, and
// malformed bytes are shown as \x and two hex digits.
void AppendHTMLEscaped(std::string& out, std::string_view s, HtmlBytes bytes) {
  static const char kHex[] = "0123456789abcdef";
  const auto visible = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (bytes == HtmlBytes::AsIs || (c >= 0x20 && c < 0x7F)) {
          out += static_cast<char>(c);
        } else if (c < 0x80) {
          visible(c);
        } else {
          int width = 0;
          const char32_t r = DecodeRune(s.substr(i), width);
          if (r == kRuneError && width == 1) {
            visible(c);
          } else {
            out.append(s, i, static_cast<size_t>(width));
            i += static_cast<size_t>(width);
            // i already stands after the whole sequence, so the shared increment below must be
            // skipped.
            continue;
          }
        }
    }
    ++i;
  }
}

// An empty string passes, so a caller that must tell it from a word has to test for it.
bool IsBareWord(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// Has to agree with IsSpace below 0x80, since TrimSpace uses it there in place of decoding.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

// Returns a part of s without copying, so the result is valid only as long as the bytes behind s.
// A malformed byte is not space and stops the trimming at that end.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    int w = 0;
    char32_t r = DecodeRune(s, w);
    if ((r == kRuneError && w == 1) || !IsSpace(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    int w = 0;
    // Decoding backwards lets a multi-byte space such as U+3000 come off as one unit of three
    // bytes.
    char32_t r = DecodeLastRune(s, w);
    if ((r == kRuneError && w == 1) || !IsSpace(r)) break;
    s.remove_suffix(static_cast<size_t>(w));
  }
  return s;
}

}  // namespace quill
