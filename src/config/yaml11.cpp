/*
 * Decides what plain YAML 1.1 scalars mean and prepares raw text for a YAML reader. PrepareText
 * converts UTF-16 to UTF-8 and rejects malformed or forbidden characters, while StreamContent
 * removes a byte order mark and hides unknown directives. Resolve classifies a scalar by trying
 * null, boolean, integer and float in that order, with string as the fallback. The integer and
 * float parsers share the digit and base-60 helpers, which report bad form separately from
 * overflow. Nothing is kept between calls.
 */
#include "config/yaml11.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace quill::config::yaml11 {
namespace {

// 2^63, the size of the smallest int64_t. It is one more than the largest positive value, so
// ParseInt allows it only after a minus sign.
constexpr uint64_t kInt64MinMagnitude = uint64_t{1} << 63;

unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  // Larger than any base in use, so the caller's test against the base rejects the character.
  return 99;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accumulates digits of the base into v, skipping underscores. False when a
// character is not a digit of the base or when there is no digit at all;
// sets over on overflow (and keeps checking the form).
bool AccumulateDigits(std::string_view d, unsigned base, uint64_t& v, bool& over) {
  bool any = false;
  for (char c : d) {
    if (c == '_') continue;
    unsigned dv = DigitValue(c);
    if (dv >= base) return false;
    any = true;
    if (over) continue;
    // Tests v * base + dv against the limit without computing it, since the unsigned product would
    // wrap silently.
    if (v > (std::numeric_limits<uint64_t>::max() - dv) / base) {
      over = true;
    } else {
      v = v * base + dv;
    }
  }
  return any;
}

// One base-60 segment after a colon: [0-5]?[0-9].
bool SexagesimalSegment(std::string_view seg, unsigned& out) {
  if (seg.size() == 1 && IsDigit(seg[0])) {
    out = static_cast<unsigned>(seg[0] - '0');
    return true;
  }
  // Two digits run from 00 to 59, so 1:60 is not a base-60 number.
  if (seg.size() == 2 && seg[0] >= '0' && seg[0] <= '5' && IsDigit(seg[1])) {
    out = static_cast<unsigned>((seg[0] - '0') * 10 + (seg[1] - '0'));
    return true;
  }
  return false;
}

// [1-9][0-9_]*(:[0-5]?[0-9])+ for integers; the first segment may start
// with any digit for floats.
bool ParseSexagesimal(std::string_view b, bool anyFirstDigit, uint64_t& v, bool& over) {
  // The text must contain a colon, which both callers make sure of: without one, the second substr
  // would throw. Each segment multiplies the value so far by 60, so 12:30:45 gives 12, then 750,
  // then 45045.
  size_t colon = b.find(':');
  std::string_view first = b.substr(0, colon);
  if (first.empty() || !IsDigit(first[0]) || (!anyFirstDigit && first[0] == '0')) return false;
  if (!AccumulateDigits(first, 10, v, over)) return false;
  std::string_view rest = b.substr(colon);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the colon
    size_t next = rest.find(':');
    std::string_view seg = rest.substr(0, next);
    unsigned sv = 0;
    if (!SexagesimalSegment(seg, sv)) return false;
    if (!over) {
      if (v > (std::numeric_limits<uint64_t>::max() - sv) / 60) {
        over = true;
      } else {
        v = v * 60 + sv;
      }
    }
    // What remains is either empty or starts at the next colon, which the top of the loop relies
    // on when it drops one character.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
  }
  return true;
}

// Parses a decimal float text without sign or underscores; handles values
// beyond the double range as infinity or zero.
double DecimalToDouble(const std::string& clean) {
  double d = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d, std::chars_format::general);
  // from_chars leaves d untouched when the value is out of range, so without this branch a huge
  // number would come back as 0.
  if (r.ec == std::errc::result_out_of_range) {
    // strtod gives HUGE_VAL on overflow and zero or a subnormal on underflow.
    return std::strtod(clean.c_str(), nullptr);
  }
  return d;
}

// ([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit in the
// mantissa: YAML 1.1 wants the point, and a sign in the exponent (1e3 and
// 1.5e3 are texts).
// With exponentForms, also [0-9][0-9_]*[eE][-+]?[0-9]+ and an exponent
// without its sign (the forms of later YAML versions).
bool ParseDecimalFloat(std::string_view b, double& out, bool exponentForms) {
  // Collects the text without underscores while the form is checked, because from_chars would stop
  // at an underscore.
  std::string clean;
  clean.reserve(b.size());
  size_t i = 0;
  bool mantissaDigits = false;
  bool dot = false;
  if (i < b.size() && b[i] == '_') return false;
  while (i < b.size() && (IsDigit(b[i]) || b[i] == '_')) {
    if (b[i] != '_') {
      clean += b[i];
      mantissaDigits = true;
    }
    ++i;
  }
  if (i < b.size() && b[i] == '.') {
    dot = true;
    clean += '.';
    ++i;
    while (i < b.size() && (IsDigit(b[i]) || b[i] == '_')) {
      if (b[i] != '_') {
        clean += b[i];
        mantissaDigits = true;
      }
      ++i;
    }
  }
  // Rejects a lone point, or a point with nothing but underscores.
  if (!mantissaDigits) return false;
  bool exponent = false;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    clean += 'e';
    ++i;
    bool sign = i < b.size() && (b[i] == '+' || b[i] == '-');
    if (!sign && !exponentForms) return false;
    if (sign) clean += b[i++];
    size_t start = i;
    while (i < b.size() && IsDigit(b[i])) clean += b[i++];
    if (i == start) return false;
    exponent = true;
  }
  // The whole text must be used up. Plain digits such as 12 are refused in both modes and left to
  // ParseInt; 1e3 has no point and passes only with exponentForms.
  if (i != b.size() || !(dot || (exponent && exponentForms))) return false;
  out = DecimalToDouble(clean);
  return true;
}

// Digits are produced lowest first into buf and then copied out in reverse, so 7 with minDigits 4
// gives 0007. The buffer fits the 8 digits of a 32-bit value, and minDigits must not exceed 8.
void AppendHex(std::string& out, uint32_t v, int minDigits) {
  static const char kHex[] = "0123456789ABCDEF";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n < minDigits) buf[n++] = '0';
  while (n > 0) out += buf[--n];
}

// Tab, LF, CR and NEL are the control characters let through. The gaps between the ranges leave
// out DEL, the surrogates, U+FFFE and U+FFFF.
bool AllowedChar(char32_t r) {
  if (r == 0x09 || r == 0x0A || r == 0x0D) return true;
  if (r >= 0x20 && r <= 0x7E) return true;
  if (r == 0x85) return true;
  if (r >= 0xA0 && r <= 0xD7FF) return true;
  if (r >= 0xE000 && r <= 0xFFFD) return true;
  return r >= 0x10000 && r <= 0x10FFFF;
}

// "line L, column C" of a byte offset (columns count characters).
std::string Position(std::string_view text, size_t offset) {
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  int column = 1;
  for (size_t i = lineStart; i < offset;) {
    int w = 0;
    DecodeRune(text.substr(i), w);
    // Advances at least one byte, so the loop ends even if no width is reported.
    i += static_cast<size_t>(w > 0 ? w : 1);
    ++column;
  }
  return Sprintf("line %d, column %d", line, column);
}

Status CheckText(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII and common white space skip the decoder; other ASCII characters go on to the
    // checks below.
    if (c < 0x80) {
      if ((c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
    }
    int w = 0;
    char32_t r = DecodeRune(text.substr(i), w);
    // The width tells malformed input from a genuine U+FFFD in the text, which takes three bytes
    // and is allowed.
    if (r == kRuneError && w == 1) {
      return Unexpected("yaml: invalid UTF-8 at " + Position(text, i));
    }
    if (!AllowedChar(r)) {
      std::string msg = "yaml: control characters are not allowed (U+";
      AppendHex(msg, static_cast<uint32_t>(r), 4);
      msg += " at ";
      msg += Position(text, i);
      msg += ')';
      return Unexpected(std::move(msg));
    }
    i += static_cast<size_t>(w);
  }
  return {};
}

// Expects the bytes after the byte order mark. The even length checked first is what keeps the
// second byte of each unit in range.
Result<std::string> FromUtf16(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return Unexpected("yaml: invalid UTF-16: odd number of bytes");
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> char32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (char32_t(b0) << 8 | b1) : (char32_t(b1) << 8 | b0);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low surrogate takes bytes i + 2 and i + 3, so both must exist before it is read.
      if (i + 3 >= bytes.size()) return Unexpected("yaml: invalid UTF-16: unpaired surrogate");
      char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return Unexpected("yaml: invalid UTF-16: unpaired surrogate");
      // Each half carries 10 bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step over the low half follows, and the loop adds the usual two bytes.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return Unexpected("yaml: invalid UTF-16: unpaired surrogate");
    }
    AppendRune(out, u);
  }
  return out;
}

// The length of the line break at the start of s (CR, LF, CR LF, and the
// UTF-8 forms of NEL, LS and PS, which YAML 1.1 also counts); 0 if none.
size_t LineBreakAt(std::string_view s) {
  if (s.empty()) return 0;
  // CR LF is matched as one break, so it does not produce an empty line in between.
  if (s[0] == '\r') return s.size() > 1 && s[1] == '\n' ? 2 : 1;
  if (s[0] == '\n') return 1;
  if (s.substr(0, 2) == "\xC2\x85") return 2;
  if (s.substr(0, 3) == "\xE2\x80\xA8" || s.substr(0, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when the line is only blanks, or blanks and a comment.
bool IsBlankOrComment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

// True when the line is the document end marker "...", alone or followed
// by a blank.
bool IsDocumentEnd(std::string_view line) {
  return line.substr(0, 3) == "..." && (line.size() == 3 || IsBlank(line[3]));
}

}  // namespace

// Unknown directives are turned into comments by overwriting the percent sign, so %FOO bar becomes
// #FOO bar. The length stays the same and later line numbers and offsets do not move. YAML and TAG
// directives are left for the reader.
std::string StreamContent(std::string_view text) {
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  std::string out(text);
  // Directives stand at the start of the stream and after a document's
  // end marker, before the next document begins.
  bool directives = true;
  size_t i = 0;
  while (i < out.size()) {
    size_t end = i;
    while (end < out.size() && LineBreakAt(std::string_view(out).substr(end)) == 0) ++end;
    std::string_view line = std::string_view(out).substr(i, end - i);
    if (directives) {
      if (!line.empty() && line[0] == '%') {
        size_t nameEnd = 1;
        while (nameEnd < line.size() && !IsBlank(line[nameEnd])) ++nameEnd;
        std::string_view name = line.substr(1, nameEnd - 1);
        if (name != "YAML" && name != "TAG") out[i] = '#';
      } else if (!IsBlankOrComment(line)) {
        directives = false;
      }
    } else if (IsDocumentEnd(line)) {
      directives = true;
    }
    i = end + LineBreakAt(std::string_view(out).substr(end));
    if (end == out.size()) break;
  }
  return out;
}

// Only these spellings count: nULL is a string, while an empty scalar is null.
bool IsNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Accepts lower case, capitalised and upper case words only, so yEs is a string. The single
// letters y and n are booleans too.
std::optional<bool> ParseBool(std::string_view s) {
  switch (s.size()) {
    case 1:
      if (s == "y" || s == "Y") return true;
      if (s == "n" || s == "N") return false;
      break;
    case 2:
      if (s == "on" || s == "On" || s == "ON") return true;
      if (s == "no" || s == "No" || s == "NO") return false;
      break;
    case 3:
      if (s == "yes" || s == "Yes" || s == "YES") return true;
      if (s == "off" || s == "Off" || s == "OFF") return false;
      break;
    case 4:
      if (s == "true" || s == "True" || s == "TRUE") return true;
      break;
    case 5:
      if (s == "false" || s == "False" || s == "FALSE") return false;
      break;
    default: break;
  }
  return std::nullopt;
}

// Writes out only on Ok. Overflow means the text has the form of an integer but does not fit,
// which Resolve still classes as an integer.
IntForm ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the optional sign, which rules out _1 and +-1 although underscores are
  // skipped later.
  if (s.empty() || !IsDigit(s[0])) return IntForm::NotInt;
  uint64_t v = 0;
  bool over = false;
  bool ok = false;
  // Prefixes are lower case only: 0X1F falls through to the octal branch and fails at the X. The
  // octal branch makes 017 equal 15 and refuses 08.
  if (s.size() > 1 && s[0] == '0' && s[1] == 'b') {
    ok = AccumulateDigits(s.substr(2), 2, v, over);
  } else if (s.size() > 1 && s[0] == '0' && s[1] == 'x') {
    ok = AccumulateDigits(s.substr(2), 16, v, over);
  } else if (s[0] == '0') {
    ok = AccumulateDigits(s, 8, v, over);  // 0, 017, 0_7
  } else if (s.find(':') != std::string_view::npos) {
    ok = ParseSexagesimal(s, false, v, over);
  } else {
    ok = AccumulateDigits(s, 10, v, over);
  }
  if (!ok) return IntForm::NotInt;
  if (over || v > (neg ? kInt64MinMagnitude : kInt64MinMagnitude - 1)) return IntForm::Overflow;
  if (neg) {
    // The minimum is handled apart because its magnitude does not fit in int64_t and so cannot be
    // converted and negated.
    out = v == kInt64MinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  } else {
    out = static_cast<int64_t>(v);
  }
  return IntForm::Ok;
}

namespace {

bool ParseFloatForms(std::string_view s, double& out, bool exponentForms) {
  // Tested before the sign is removed, so a signed .nan is not a number, whereas .inf may carry a
  // sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  double v = 0;
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    v = std::numeric_limits<double>::infinity();
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    // Base 60 with a fraction: 1:30.5 is 90.5.
    size_t dot = s.rfind('.');
    // Base 60 without a point after the colon belongs to ParseInt, so 1:30 is not a float.
    if (dot == std::string_view::npos || dot < colon) return false;
    std::string_view frac = s.substr(dot);  // ".5"
    for (size_t i = 1; i < frac.size(); ++i) {
      if (!IsDigit(frac[i]) && frac[i] != '_') return false;
    }
    uint64_t whole = 0;
    bool over = false;
    if (!ParseSexagesimal(s.substr(0, dot), true, whole, over)) return false;
    // The leading zero gives the fraction a digit even when none follows the point: 1:30. becomes
    // 90 plus 0.
    std::string clean = "0";
    for (char c : frac) {
      if (c != '_') clean += c;
    }
    v = (over ? std::numeric_limits<double>::infinity() : static_cast<double>(whole)) + DecimalToDouble(clean);
  } else if (!ParseDecimalFloat(s, v, exponentForms)) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

bool ParseFloat(std::string_view s, double& out) { return ParseFloatForms(s, out, false); }

bool ParseNumberText(std::string_view s, double& out) {
  int64_t v = 0;
  // Integers go first so that their prefixes apply: 0x1F gives 31 and 010 gives 8. Text such as
  // 1e3 is not an integer and becomes 1000 through the wider float forms.
  if (ParseInt(s, v) == IntForm::Ok) {
    out = static_cast<double>(v);
    return true;
  }
  return ParseFloatForms(s, out, true);
}

Kind Resolve(std::string_view s) {
  if (IsNull(s)) return Kind::Null;
  if (ParseBool(s)) return Kind::Bool;
  int64_t i = 0;
  // Overflow counts as an integer here, so a number that is too long is not mistaken for a string.
  if (ParseInt(s, i) != IntForm::NotInt) return Kind::Int;
  double d = 0;
  if (ParseFloat(s, d)) return Kind::Float;
  return Kind::Str;
}

std::string_view KindTag(Kind k) {
  switch (k) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: break;
  }
  return "!!str";
}

std::optional<int64_t> TruncateToInt64(double d) {
  // The range test is false for NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(d);
}

Result<std::string> PrepareText(std::string_view raw) {
  if (raw.size() >= 2) {
    auto b0 = static_cast<unsigned char>(raw[0]);
    auto b1 = static_cast<unsigned char>(raw[1]);
    // FF FE marks little-endian and FE FF big-endian UTF-16. Other input is checked as UTF-8, and
    // a UTF-8 byte order mark passes that check and stays for StreamContent to remove.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      auto text = FromUtf16(raw.substr(2), b0 == 0xFE);
      if (!text) return text;
      if (auto st = CheckText(*text); !st) return Unexpected(st.error());
      return text;
    }
  }
  if (auto st = CheckText(raw); !st) return Unexpected(st.error());
  return std::string(raw);
}

}  // namespace quill::config::yaml11
