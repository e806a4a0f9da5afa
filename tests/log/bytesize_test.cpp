/*
 * Checks the parsing of sizes such as "10MiB" into byte counts, the exact text of the parse
 * errors, and the clamping of a count to the signed 64-bit range. Accepted inputs sit in tables
 * that go through one shared helper, while rejected ones have a loop of their own that compares
 * messages. The clamping test also takes a parsed size as its input, which joins the two functions
 * as a caller would.
 */
#include "log/bytesize.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace quill::log {
namespace {

struct SizeCase {
  std::string input;
  uint64_t want;
};

// Each input parses to its size.
void ExpectSizes(std::span<const SizeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<uint64_t> got = ParseByteSize(c.input);
    // The assertion must come before the dereference below, as an error result holds no value. It
    // returns from this helper at the first failure, so the later cases of that table are not run.
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseByteSize, Accepts) {
  // Commas are dropped wherever they stand, so "1,5" is 15 and not one and a half. A fraction is
  // scaled first and cut afterwards: "1.5k" gives 1500, but "0.5b" gives 0.
  const SizeCase cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"10 mb", 10000000},
      {"10mb ", 10000000},
      {"10 Mb\t", 10000000},
      {"512", 512},
      {"512b", 512},
      {"1.5k", 1500},
      {"0.5b", 0},
      {"1,024", 1024},
      {"1,5", 15},
      {"1,024 KiB", 1048576},
      {"5.", 5},
      {".5k", 500},
      {"007", 7},
      {"0", 0},
      {"1\u212A", 1000},           // the Kelvin sign lower-cases to k
      {"2 GB\u00A0", 2000000000},  // no-break space is white space
  };
  ExpectSizes(cases);
}

TEST(ParseByteSize, EveryUnitName) {
  // The "i" selects powers of 1024: "1k" and "1kb" are 1000, "1ki" and "1kib" are 1024. Letter
  // case never matters, so "1Gb" is still bytes, not bits.
  const SizeCase cases[] = {
      {"1", 1},
      {"1b", 1},
      {"1k", 1000ULL},
      {"1kb", 1000ULL},
      {"1ki", 1024ULL},
      {"1kib", 1024ULL},
      {"1m", 1000000ULL},
      {"1mb", 1000000ULL},
      {"1mi", 1ULL << 20},
      {"1mib", 1ULL << 20},
      {"1g", 1000000000ULL},
      {"1gb", 1000000000ULL},
      {"1gi", 1ULL << 30},
      {"1gib", 1ULL << 30},
      {"1t", 1000000000000ULL},
      {"1tb", 1000000000000ULL},
      {"1ti", 1ULL << 40},
      {"1tib", 1ULL << 40},
      {"1p", 1000000000000000ULL},
      {"1pb", 1000000000000000ULL},
      {"1pi", 1ULL << 50},
      {"1pib", 1ULL << 50},
      {"1e", 1000000000000000000ULL},
      {"1eb", 1000000000000000000ULL},
      {"1ei", 1ULL << 60},
      {"1eib", 1ULL << 60},
      {"1EIB", 1ULL << 60},
      {"1Gb", 1000000000ULL},
  };
  ExpectSizes(cases);
}

TEST(ParseByteSize, LargeAndTinyNumbers) {
  // Just below 2^64 parses; 2^64 and more is too large.
  EXPECT_EQ(ParseByteSize("18EB").value(), 18000000000000000000ULL);
  // 15 * 2^60 is 17293822569102704640, which still fits; 16EiB would be exactly 2^64.
  EXPECT_EQ(ParseByteSize("15EiB").value(), 15ULL << 60);
  // A number too small for a double reads as zero.
  EXPECT_EQ(ParseByteSize("0." + std::string(400, '0') + "1EB").value(), 0u);
}

struct ErrorCase {
  std::string input;
  std::string want;
};

TEST(ParseByteSize, Errors) {
  // The number part ends at the first character that cannot belong to it, and the rest is the
  // unit. A leading space or minus therefore leaves an empty number, and "1e3" is 1 with the unit
  // "e3", not an exponent. Unit names are reported in lower case, whereas "too large" repeats the
  // input as given.
  const ErrorCase cases[] = {
      {" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"-1MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1.2.3MB", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {",,", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      // An Arabic-Indic three: the number part is cut inside that character.
      {"1\u0663MB", R"(strconv.ParseFloat: parsing "1\xd9": invalid syntax)"},
      {"\uFF11\uFF10MB", R"(strconv.ParseFloat: parsing "\xef\xbc": invalid syntax)"},
      {"1" + std::string(400, '0'),
       "strconv.ParseFloat: parsing \"1" + std::string(400, '0') + "\": value out of range"},
      {"10MBs", "unhandled size name: mbs"},
      {"1e3", "unhandled size name: e3"},
      {"10 X", "unhandled size name: x"},
      {"10 \u00C9B", "unhandled size name: \u00E9b"},
      {"10 M B", "unhandled size name: m b"},
      {"20EB", "too large: 20EB"},
      {"16EiB", "too large: 16EiB"},
      {"18,500 PB", "too large: 18,500 PB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Result<uint64_t> got = ParseByteSize(c.input);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

TEST(SizeLimit, SaturatesAboveTheSignedRange) {
  EXPECT_EQ(SizeLimit(0), 0);
  EXPECT_EQ(SizeLimit(10000000), 10000000);
  EXPECT_EQ(SizeLimit(uint64_t{INT64_MAX}), INT64_MAX);
  // The addition is done unsigned, so it yields 2^63 without overflow, the first value that has to
  // be clamped.
  EXPECT_EQ(SizeLimit(uint64_t{INT64_MAX} + 1), INT64_MAX);
  // 9EiB is 9 * 2^60, above the signed maximum of 8 * 2^60 - 1, yet valid for the parser.
  EXPECT_EQ(SizeLimit(ParseByteSize("9EiB").value()), INT64_MAX);
  EXPECT_EQ(SizeLimit(UINT64_MAX), INT64_MAX);
}

}  // namespace
}  // namespace quill::log
