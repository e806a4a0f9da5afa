// The integer reader: the text is read as a decimal floating-point number
// and truncated toward zero, so "2.9" gives 2 and "1e2" gives 100.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/text.h"
#include "cli/cli.h"

namespace quill::cli {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  auto fail = [&](const char* why) {
    std::string m = "strconv.ParseFloat: parsing ";
    AppendQuoted(m, text);
    m += ": ";
    m += why;
    return Unexpected(std::move(m));
  };
  const std::string_view s = text;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  const size_t numStart = i;
  const size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  const size_t intEnd = i;
  size_t fracStart = i, fracEnd = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    fracEnd = i;
  }
  if (intEnd == intStart && fracEnd == fracStart) return fail("invalid syntax");
  // The written exponent, saturated far beyond any double's range.
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNeg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNeg = s[i] == '-';
      ++i;
    }
    if (i == s.size() || !isDigit(s[i])) return fail("invalid syntax");
    while (i < s.size() && isDigit(s[i])) {
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (expNeg) exp = -exp;
  }
  if (i != s.size()) return fail("invalid syntax");

  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data() + numStart, s.data() + s.size(), d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal exponent of the
    // first significant digit tells which. Too small reads as zero.
    int64_t lead = 0;
    bool found = false;
    for (size_t k = intStart; k < intEnd && !found; ++k) {
      if (s[k] != '0') {
        lead = static_cast<int64_t>(intEnd - k - 1);
        found = true;
      }
    }
    for (size_t k = fracStart; k < fracEnd && !found; ++k) {
      if (s[k] != '0') {
        lead = -static_cast<int64_t>(k - fracStart + 1);
        found = true;
      }
    }
    if (found && lead + exp > 0) return fail("value out of range");
    d = 0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail("invalid syntax");
  }
  if (neg) d = -d;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace quill::cli
