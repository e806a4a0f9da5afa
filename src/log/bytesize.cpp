#include "log/bytesize.h"

#include <charconv>
#include <string>

#include "base/text.h"
#include "log/unicode.h"

namespace quill::log {
namespace {

struct Unit {
  std::string_view name;
  uint64_t multiplier;
};

constexpr uint64_t kKilo = 1000, kKibi = 1024;
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo* kKilo},
    {"mb", kKilo* kKilo},
    {"mi", kKibi* kKibi},
    {"mib", kKibi* kKibi},
    {"g", kKilo* kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"gi", kKibi* kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
};

Error numberError(std::string_view num, std::string_view why) {
  std::string s = "strconv.ParseFloat: parsing ";
  AppendQuoted(s, num);
  s += ": ";
  s += why;
  return Error(std::move(s));
}

// Reads digits with at most one point and at least one digit ("5." and ".5"
// included) as a double. An underflow reads as zero; an overflow is an error.
Result<double> parseNumber(std::string_view num) {
  bool point = false, digit = false, nonZeroWhole = false;
  for (char c : num) {
    if (c == '.') {
      if (point) return Unexpected(numberError(num, "invalid syntax"));
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
      if (!point && c != '0') nonZeroWhole = true;
    } else {
      return Unexpected(numberError(num, "invalid syntax"));
    }
  }
  if (!digit) return Unexpected(numberError(num, "invalid syntax"));
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports both directions; only a value of at least one can
    // have overflowed.
    if (nonZeroWhole) return Unexpected(numberError(num, "value out of range"));
    return 0.0;
  }
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return Unexpected(numberError(num, "invalid syntax"));
  }
  return v;
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view s) {
  // The number part is the leading run of digits (of any script), points and
  // commas. Its length is counted in characters but applied as a byte count,
  // so a digit of another script always leaves bytes the number reader
  // rejects.
  size_t runChars = 0;
  for (size_t i = 0; i < s.size();) {
    int w = 0;
    char32_t r = DecodeRune(s.substr(i), w);
    if (!(r == '.' || r == ',' || internal::IsDecimalDigit(r))) break;
    ++runChars;
    i += static_cast<size_t>(w);
  }
  std::string num;
  num.reserve(runChars);
  for (char c : s.substr(0, runChars)) {
    if (c != ',') num += c;
  }
  Result<double> f = parseNumber(num);
  if (!f) return Unexpected(f.error());

  std::string unit = internal::ToLower(internal::TrimSpace(s.substr(runChars)));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    double v = *f * static_cast<double>(u.multiplier);
    if (v >= 18446744073709551616.0) return Unexpected("too large: " + std::string(s));
    return static_cast<uint64_t>(v);
  }
  return Unexpected("unhandled size name: " + unit);
}

}  // namespace quill::log
