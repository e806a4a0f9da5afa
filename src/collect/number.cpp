#include "collect/number.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/text.h"

namespace quill::collect {

namespace {

bool equalFold(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr int64_t kExpLimit = int64_t{1} << 40;

// The outcome of checking a mantissa and exponent.
struct Checked {
  bool ok = false;
  bool underscores = false;
  bool zero = true;   // every mantissa digit is 0
  int64_t order = 0;  // position of the leading digit (in digits of the base) plus the exponent
};

// Checks "digits[.digits][<exp>[sign]digits]" in the given base, with the
// exponent marker e/E (decimal, optional) or p/P (hexadecimal, required).
// In hexadecimal an underscore may open the digits (directly after 0x).
Checked check(std::string_view s, bool hex) {
  Checked c;
  auto digit = hex ? isHex : isDec;
  size_t i = 0;
  size_t n = s.size();
  // What came just before: 'd' a digit, 'p' the 0x prefix, '_' an
  // underscore, anything else 0.
  char prev = hex ? 'p' : 0;
  bool point = false;
  int64_t digits = 0;
  int64_t intDigits = 0;  // integer digits from the first non-zero one
  int64_t fracZeros = 0;  // zero fraction digits before the first non-zero one
  for (; i < n; ++i) {
    char ch = s[i];
    if (digit(ch)) {
      ++digits;
      if (ch != '0') c.zero = false;
      if (!point) {
        if (!c.zero) ++intDigits;
      } else if (c.zero) {
        ++fracZeros;
      }
      prev = 'd';
    } else if (ch == '_') {
      // Between two digits, or directly after 0x, where the point may
      // follow (0x_.8p0).
      bool next = i + 1 < n && (digit(s[i + 1]) || (prev == 'p' && s[i + 1] == '.'));
      if ((prev != 'd' && prev != 'p') || !next) return c;
      c.underscores = true;
      prev = '_';
    } else if (ch == '.') {
      if (point) return c;
      point = true;
      prev = 0;
    } else {
      break;
    }
  }
  if (digits == 0) return c;

  int64_t exp = 0;
  if (i < n) {
    char m = s[i];
    if (hex ? (m != 'p' && m != 'P') : (m != 'e' && m != 'E')) return c;
    ++i;
    bool negExp = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      negExp = s[i] == '-';
      ++i;
    }
    int expDigits = 0;
    prev = 0;
    for (; i < n; ++i) {
      char ch = s[i];
      if (isDec(ch)) {
        ++expDigits;
        if (exp < kExpLimit) exp = exp * 10 + (ch - '0');
        prev = 'd';
      } else if (ch == '_') {
        if (prev != 'd' || i + 1 >= n || !isDec(s[i + 1])) return c;
        c.underscores = true;
        prev = '_';
      } else {
        return c;
      }
    }
    if (expDigits == 0) return c;
    if (negExp) exp = -exp;
  } else if (hex) {
    return c;  // the binary exponent is required
  }

  if (!c.zero) {
    int64_t lead = intDigits > 0 ? intDigits - 1 : -(fracZeros + 1);
    c.order = hex ? lead * 4 + exp : lead + exp;
  }
  c.ok = true;
  return c;
}

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common case, "digits" or "digits.digits" of at most 15 digits in all
// (sign already taken): the digits make an exact integer and the point an
// exact power of ten, so one correctly rounded division gives exactly what
// reading the whole text would. Anything else is nullopt, for the general
// rules.
std::optional<double> simpleDecimal(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t m = 0;
  size_t i = 0;
  // A digit's value, or above 9 for anything else.
  auto digit = [&s](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(s[at])) - '0'; };
  for (unsigned d; i < s.size() && (d = digit(i)) <= 9; ++i) m = m * 10 + d;
  const size_t intDigits = i;
  if (intDigits == 0) return std::nullopt;
  size_t fracDigits = 0;
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    for (unsigned d; ++i < s.size() && (d = digit(i)) <= 9;) m = m * 10 + d;
    fracDigits = i - intDigits - 1;
    if (i < s.size() || fracDigits == 0) return std::nullopt;
  }
  if (intDigits + fracDigits > 15) return std::nullopt;
  return static_cast<double>(m) / kPow10[fracDigits];
}

}  // namespace

std::optional<double> ParseNumber(std::string_view s) {
  bool neg = false;
  bool sign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    sign = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (std::optional<double> v = simpleDecimal(s)) return neg ? -*v : *v;

  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equalFold(s, "inf") || equalFold(s, "infinity")) return neg ? -kInf : kInf;
  if (equalFold(s, "nan")) {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }

  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);

  Checked c = check(s, hex);
  if (!c.ok) return std::nullopt;

  // The digits without underscores, once they have passed the rules.
  std::string cleaned;
  if (c.underscores) {
    cleaned.reserve(s.size());
    for (char ch : s) {
      if (ch != '_') cleaned += ch;
    }
    s = cleaned;
  }

  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range is either side: beyond the largest finite value is
    // refused, below the smallest subnormal becomes zero.
    if (c.order >= 0) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace quill::collect
