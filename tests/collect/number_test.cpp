/*
 * Checks ParseNumber, which turns a text into an optional double, and TrimSpace, which strips
 * white space from both ends of it. The rows of kCases go through TrimSpace and then ParseNumber,
 * so each one judges the two together; a second table holds TrimSpace alone to its exact output.
 * Two further tests build their texts in code: very long runs of digits, and random decimals
 * compared with std::from_chars. The big table and the random decimals compare results through
 * sameBits, because == takes -0.0 and 0.0 as equal.
 */
#include "collect/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace quill::collect {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
// The smallest positive double, 2^-1074 or about 4.94e-324. Half of it is about 2.47e-324, so
// "4e-324" rounds up to it while "2e-324" rounds down to zero.
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();

// NaN is a kind of its own because it can't be checked by comparing with an expected value; Reject
// means an empty optional.
enum class Want { Value, NaN, Reject };

struct NumberCase {
  // A std::string rather than a C string, so that a row can hold a NUL byte that counts towards
  // the length, as in the two-byte "1\0".
  std::string text;  // file content before trimming
  Want want;
  // Read only for Want::Value; the other rows leave it at 0.
  double value = 0;
};

// Compares bit patterns so that the sign of zero counts.
bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The two ties sit above 2^53, where doubles are 2 apart: 9007199254740993 lies midway between
// ...992 and ...994 and goes to ...992, while ...995 goes up to ...996, each time to the even
// significand. Hexadecimal forms take a decimal exponent of two, so "0x1p1_0" is 2^10 = 1024, and
// in "0x1e5" the e is a digit, which leaves the required p missing. Literals such as "\xBF" "1"
// are split because a hex escape would otherwise swallow the digit after it.
const NumberCase kCases[] = {
    // Decimal, with the trimming around it.
    {"42\n", Want::Value, 42},
    {"\t3.5e2\r\n", Want::Value, 350},
    {"-17", Want::Value, -17},
    {"+17", Want::Value, 17},
    {"007", Want::Value, 7},
    {"00.5", Want::Value, 0.5},
    {".5", Want::Value, 0.5},
    {"5.", Want::Value, 5},
    {"-.5e1", Want::Value, -5},
    {"1E3", Want::Value, 1000},
    {"1e+3", Want::Value, 1000},
    {"25e-1", Want::Value, 2.5},
    {"0.1", Want::Value, 0.1},
    {"\v\f1\v", Want::Value, 1},
    // Correct rounding, ties to even.
    {"9007199254740993", Want::Value, 9007199254740992.0},
    {"9007199254740995", Want::Value, 9007199254740996.0},
    {"0.30000000000000004", Want::Value, 0.30000000000000004},
    // Infinities and NaN, any case.
    {"Inf", Want::Value, kInf},
    {"inf", Want::Value, kInf},
    {"+INF", Want::Value, kInf},
    {"-Infinity", Want::Value, -kInf},
    {"infinity\n", Want::Value, kInf},
    {"-iNfInItY", Want::Value, -kInf},
    {"NaN", Want::NaN},
    {"nan", Want::NaN},
    {"NAN\n", Want::NaN},
    {"+nan", Want::Reject},
    {"-NaN", Want::Reject},
    {"infinite", Want::Reject},
    {"infinit", Want::Reject},
    {"infinityy", Want::Reject},
    {"in", Want::Reject},
    {"nana", Want::Reject},
    {"+-inf", Want::Reject},
    // Underscores only between digits or right after 0x.
    {"1_000", Want::Value, 1000},
    {"1_000.000_5", Want::Value, 1000.0005},
    {"1e1_0", Want::Value, 1e10},
    {"0x_1p0", Want::Value, 1},
    {"0x1_0p0", Want::Value, 16},
    {"0x1p1_0", Want::Value, 1024},
    {"_1", Want::Reject},
    {"1_", Want::Reject},
    {"1__0", Want::Reject},
    {"1_.5", Want::Reject},
    {"1._5", Want::Reject},
    {"1_e5", Want::Reject},
    {"1e_5", Want::Reject},
    {"1e+_5", Want::Reject},
    {"1e5_", Want::Reject},
    {"-_1", Want::Reject},
    {"0x__1p0", Want::Reject},
    {"0x_p0", Want::Reject},
    {"0x_.8p0", Want::Value, 0.5},  // the point may follow the underscore after 0x
    {"-0x_.8p1", Want::Value, -1},
    {"0x_.p0", Want::Reject},
    {"0x_._8p0", Want::Reject},
    {"0x1._8p0", Want::Reject},
    {"0x1_p0", Want::Reject},
    {"0x1p_1", Want::Reject},
    // Hexadecimal with its required binary exponent.
    {"0x1p-2", Want::Value, 0.25},
    {"0x1.8p1", Want::Value, 3},
    {"0X1P+2", Want::Value, 4},
    {"-0x1p0", Want::Value, -1},
    {"0xA.8p0", Want::Value, 10.5},
    {"0xa.8P0", Want::Value, 10.5},
    {"0x.8p1", Want::Value, 1},
    {"0x1.p1", Want::Value, 2},
    {"0x10", Want::Reject},
    {"0x1.8", Want::Reject},
    {"0x1e5", Want::Reject},
    {"0x", Want::Reject},
    {"0xp1", Want::Reject},
    {"0x.p1", Want::Reject},
    {"0x1p", Want::Reject},
    {"0x1p+", Want::Reject},
    {"0x1g", Want::Reject},
    {"0x1e1", Want::Reject},
    {"1p1", Want::Reject},
    // Range: overflow refused, underflow gives zero or a subnormal.
    {"1e400", Want::Reject},
    {"-1e400", Want::Reject},
    {"1e999999999999999999999999", Want::Reject},
    {"1.7976931348623157e308", Want::Value, kMax},
    {"1.7976931348623158e308", Want::Value, kMax},
    {"1.7976931348623159e308", Want::Reject},  // rounds to infinity
    {"0x1.fffffffffffffp1023", Want::Value, kMax},
    {"0x1p1024", Want::Reject},
    {"1e-400", Want::Value, 0},
    {"-1e-400", Want::Value, -0.0},
    {"1e-999999999999999999999999", Want::Value, 0},
    {"0.000000000000000000000000000000000000000001e-300", Want::Value, 0},
    {"4e-324", Want::Value, kMinSub},
    {"2e-324", Want::Value, 0},
    {"0x1p-1074", Want::Value, kMinSub},
    {"0x1p-1080", Want::Value, 0},
    {"-0x1p-1080", Want::Value, -0.0},
    {"1e-310", Want::Value, 1e-310},
    // Zero keeps its sign.
    {"-0", Want::Value, -0.0},
    {"+0", Want::Value, 0},
    {"0", Want::Value, 0},
    {"-0.0e5", Want::Value, -0.0},
    {"0e999999999999", Want::Value, 0},
    {"-0x0p0", Want::Value, -0.0},
    // No other form.
    {"", Want::Reject},
    {"   \n", Want::Reject},
    {".", Want::Reject},
    {"-.", Want::Reject},
    {"+", Want::Reject},
    {"-", Want::Reject},
    {"e5", Want::Reject},
    {"1e", Want::Reject},
    {"1e+", Want::Reject},
    {"1.5.2", Want::Reject},
    {"--1", Want::Reject},
    {"+-1", Want::Reject},
    {"1e--1", Want::Reject},
    {"12 kB", Want::Reject},
    {"1 2", Want::Reject},
    {"1\n2\n", Want::Reject},
    {"1,000", Want::Reject},
    {"0b101", Want::Reject},
    {"0o17", Want::Reject},
    {"1f", Want::Reject},
    {"1.0d", Want::Reject},
    {"\xEF\xBB\xBF"
     "1",
     Want::Reject},  // byte-order mark
    {"\xE2\x80\x8B"
     "1",
     Want::Reject},  // zero-width space is no white space
    {std::string("1\0", 2), Want::Reject},
    // Unicode white space at both ends.
    {"\xC2\xA0 7 \xE3\x80\x80", Want::Value, 7},
    {"\xE2\x80\xA8"
     "8"
     "\xE2\x81\x9F",
     Want::Value, 8},
    {"\xC2\x85"
     "9"
     "\xE2\x80\x8A\xE2\x80\x80\xE1\x9A\x80\xE2\x80\xAF\xE2\x80\xA9",
     Want::Value, 9},
    // Invalid UTF-8 is not white space and stops the trimming.
    {"\xFF 1", Want::Reject},
    {"1 \xFF", Want::Reject},
    {"1\xC2", Want::Reject},
};

TEST(NumberTest, Syntax) {
  for (const NumberCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text: \"" << c.text << "\"");
    std::optional<double> got = ParseNumber(TrimSpace(c.text));
    if (c.want == Want::Reject) {
      // The streamed *got is evaluated only when the expectation fails, which is just when there
      // is a value to print.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    // Must be an ASSERT, since the checks below dereference got; a text wrongly refused therefore
    // ends the test and the later rows don't run.
    ASSERT_TRUE(got.has_value());
    if (c.want == Want::NaN) {
      EXPECT_TRUE(std::isnan(*got)) << *got;
    } else {
      EXPECT_TRUE(sameBits(*got, c.value)) << *got << " want " << c.value;
    }
  }
}

TEST(NumberTest, TrimKeepsInnerSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming works from each end until it meets something that isn't white space. In " \xFF 1 "
  // the outer spaces go, but the invalid byte stops the left side, so the space behind it stays.
  const Case cases[] = {
      {" 12 kB\n", "12 kB"},
      {"\t\r\n", ""},
      {"", ""},
      {"\xEF\xBB\xBF"
       "1\n",
       "\xEF\xBB\xBF"
       "1"},
      {" \xFF 1 ", "\xFF 1"},
      {"\xC2\xA0"
       "1\n2\xE2\x80\x87",
       "1\n2"},
      {"1 \xE2\x80", "1 \xE2\x80"},  // truncated sequence at the end
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(NumberTest, LongTexts) {
  // Many leading zeros and many digits still round correctly.
  std::string zeros(100000, '0');
  EXPECT_EQ(ParseNumber(zeros + "1.5"), 1.5);
  // The 1 stands at decimal place 100001, so the exponent brings it back to exactly 1. A reader
  // that gave up on the huge exponent before counting the zeros would fail here.
  EXPECT_EQ(ParseNumber("0." + zeros + "1e100001"), 1.0);
  std::string digits = "1" + std::string(400, '0');
  EXPECT_FALSE(ParseNumber(digits).has_value());  // 1e400
  // This is 1e-401: too small a value gives zero, whereas too large a one is refused.
  EXPECT_EQ(ParseNumber("0." + std::string(400, '0') + "1"), 0.0);
}

// Plain decimals of every length, point position and sign read exactly as
// the standard reading of the same text does, bit for bit.
TEST(NumberTest, DecimalsReadExactly) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(37);
  int wrong = 0;
  // Any number of up to 19 digits fits in an unsigned 64-bit integer; longer digit strings are
  // left to the other tests.
  for (size_t len = 1; len <= 19; ++len) {
    for (int i = 0; i < 400; ++i) {
      std::string digits;
      for (size_t d = 0; d < len; ++d) digits += static_cast<char>('0' + rng() % 10);
      const size_t point = rng() % (len + 1);  // len: no point
      std::string text = digits;
      // A point drawn as 0 is dropped too, so it only ever falls between digits: "1234" with point
      // 2 becomes "12.34", and forms like ".5" or "5." come from kCases alone.
      if (point > 0 && point < len) text.insert(point, ".");
      if (rng() % 4 == 0) text.insert(0, rng() % 2 ? "-" : "+");
      double want = 0;
      // std::from_chars takes no leading plus, so either sign is cut off here and a minus is put
      // back afterwards.
      const std::string_view unsigned_ = std::string_view(text).substr(text[0] == '-' || text[0] == '+' ? 1 : 0);
      std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), want);
      // Negating also turns 0 into -0.0, which sameBits then demands for a text such as "-0.00".
      if (text[0] == '-') want = -want;
      const std::optional<double> got = ParseNumber(text);
      // The && raises wrong only on a mismatch, and only the first ten are printed, with -1 shown
      // for a refused text.
      if ((!got || !sameBits(*got, want)) && ++wrong <= 10) ADD_FAILURE() << text << " read as " << got.value_or(-1);
    }
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quill::collect
