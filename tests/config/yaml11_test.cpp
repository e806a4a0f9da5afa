// The YAML 1.1 scalar rules and the input text check.
#include "config/yaml11.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quill::config::yaml11 {
namespace {

// Only three letter cases of each word count: all lower, first letter capital, all upper. Mixed
// ones such as "yES" are refused, and so are digits, prefixes such as "t" and text with a trailing
// space, because nothing is trimmed.
TEST(Yaml11, BoolSpellings) {
  for (const char* t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true));
  }
  for (const char* f : {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    SCOPED_TRACE(f);
    // An optional that holds false differs from an empty one. Callers must test for a value first,
    // or "not a bool" would read as "no".
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false));
  }
  for (const char* x : {"", "1", "0", "yES", "tRUE", "oN", "enabled", "maybe", "y ", "Yess", "t", "f"}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(ParseBool(x), std::nullopt);
  }
}

// The empty string is null, but a single space is not.
TEST(Yaml11, NullSpellings) {
  for (const char* t : {"", "~", "null", "Null", "NULL"}) EXPECT_TRUE(IsNull(t)) << t;
  for (const char* t : {"nULL", "nil", "None", " ", "~~", "0"}) EXPECT_FALSE(IsNull(t)) << t;
}

// `value` is compared only when `form` is Ok; the 0 in the other rows is a filler.
struct IntCase {
  const char* text;
  IntForm form;
  int64_t value;
};

// Colons separate base-60 digits: 190:20:30 is 190*3600 + 20*60 + 30 = 685230. Groups after the
// first must stay below 60, and the first cannot be 0. A leading 0 means octal, so 017 is 15 and
// 08 is no integer at all. Overflow is kept apart from NotInt because such text has the form of an
// integer and merely does not fit. INT64_MIN must parse although its magnitude is one more than
// INT64_MAX, so negating a parsed int64_t would not do.
TEST(Yaml11, Integers) {
  const IntCase cases[] = {
      {"0", IntForm::Ok, 0},
      {"8080", IntForm::Ok, 8080},
      {"+8080", IntForm::Ok, 8080},
      {"-17", IntForm::Ok, -17},
      {"1_000", IntForm::Ok, 1000},
      {"1__0_", IntForm::Ok, 10},
      {"0x1F", IntForm::Ok, 31},
      {"0x1f", IntForm::Ok, 31},
      {"-0x_1F", IntForm::Ok, -31},
      {"017", IntForm::Ok, 15},
      {"007", IntForm::Ok, 7},
      {"0_7", IntForm::Ok, 7},
      {"0b1010", IntForm::Ok, 10},
      {"-0b1", IntForm::Ok, -1},
      {"1:30", IntForm::Ok, 90},
      {"190:20:30", IntForm::Ok, 685230},
      {"-1:0", IntForm::Ok, -60},
      {"9223372036854775807", IntForm::Ok, INT64_MAX},
      {"-9223372036854775808", IntForm::Ok, INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", IntForm::Ok, INT64_MAX},
      {"9223372036854775808", IntForm::Overflow, 0},
      {"-9223372036854775809", IntForm::Overflow, 0},
      {"99999999999999999999999", IntForm::Overflow, 0},
      {"0xFFFFFFFFFFFFFFFFFF", IntForm::Overflow, 0},
      // Not integers.
      {"", IntForm::NotInt, 0},
      {"+", IntForm::NotInt, 0},
      {"08", IntForm::NotInt, 0},  // not octal, not decimal
      {"0x", IntForm::NotInt, 0},
      {"0x_", IntForm::NotInt, 0},
      {"0xG", IntForm::NotInt, 0},
      {"0X1F", IntForm::NotInt, 0},
      {"0b2", IntForm::NotInt, 0},
      {"0o8", IntForm::NotInt, 0},
      {"0o17", IntForm::NotInt, 0},  // octal of later YAML versions
      {"_1", IntForm::NotInt, 0},
      {"1.5", IntForm::NotInt, 0},
      {"1e3", IntForm::NotInt, 0},
      {"1:60", IntForm::NotInt, 0},
      {"1:", IntForm::NotInt, 0},
      {"0:30", IntForm::NotInt, 0},
      {"1:123", IntForm::NotInt, 0},
      {" 1", IntForm::NotInt, 0},
      {"1 ", IntForm::NotInt, 0},
      {"9100x", IntForm::NotInt, 0},
      {"--1", IntForm::NotInt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so a parser that returns Ok without storing a value fails the
    // comparison below.
    int64_t v = 12345;
    EXPECT_EQ(ParseInt(c.text, v), c.form);
    if (c.form == IntForm::Ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

struct FloatCase {
  const char* text;
  bool ok;
  double value;
};

// The decimal point is required and an exponent must carry a sign, so 1.5e+3 is a float while
// 1.5e3 and 1e+3 are not. Base 60 works here too: 1:30.5 is 60 + 30.5 = 90.5. A value beyond the
// range of double is accepted, as infinity when too large and as zero when too small.
TEST(Yaml11, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {"1.5", true, 1.5},
      {"1.50", true, 1.5},
      {"-1.5", true, -1.5},
      {"+1.5", true, 1.5},
      {"1.", true, 1.0},
      {".5", true, 0.5},
      {"1_000.5", true, 1000.5},
      {"1.5e+3", true, 1500},
      {"1.5E+3", true, 1500},
      {"1.e-3", true, 0.001},
      {"6.02e-23", true, 6.02e-23},
      {"1:30.5", true, 90.5},
      {"-1:30.", true, -90},
      {".inf", true, inf},
      {"-.Inf", true, -inf},
      {"+.INF", true, inf},
      {"1.0e+400", true, inf},
      {"1.0e-400", true, 0.0},
      {"", false, 0},
      {".", false, 0},
      {"e3", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      // An exponent needs its sign, and the point is required.
      {"1.5e3", false, 0},
      {"9.09e3", false, 0},
      {"1e3", false, 0},
      {"1e+3", false, 0},
      {"1E-3", false, 0},
      {"1.2.3", false, 0},
      {"_1.5", false, 0},
      {"inf", false, 0},
      {"-.nan", false, 0},
      {"1.5x", false, 0},
      {"1_000", false, 0},
      {"0x1.8p1", false, 0},
      {"1:30", false, 0},
      {"1.5:30", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double d = -42;
    EXPECT_EQ(ParseFloat(c.text, d), c.ok);
    if (c.ok) {
      // Compares exactly, without a tolerance, so the conversion must give the same double as the
      // compiler does for the literal.
      EXPECT_EQ(d, c.value);
    }
  }
  // NaN is unequal to everything, itself included, so it cannot be a table row and needs isnan.
  double d = 0;
  EXPECT_TRUE(ParseFloat(".nan", d));
  EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(ParseFloat(".NaN", d));
}

// An integer too large for int64_t still resolves to Int, so it ends as an overflow and not as a
// silent string. Text that just misses a number form, such as 08 or 1e3, becomes Str, as does a
// date.
TEST(Yaml11, Resolve) {
  const struct {
    const char* text;
    Kind kind;
  } cases[] = {
      {"~", Kind::Null},         {"", Kind::Null},        {"Yes", Kind::Bool},      {"off", Kind::Bool},
      {"8080", Kind::Int},       {"0x1F", Kind::Int},     {"1:30", Kind::Int},      {"99999999999999999999", Kind::Int},
      {"1.50", Kind::Float},     {"1.5e+3", Kind::Float}, {".inf", Kind::Float},    {"08", Kind::Str},
      {"168h", Kind::Str},       {"/metrics", Kind::Str}, {"127.0.0.1", Kind::Str}, {"enabled", Kind::Str},
      {"2001-12-14", Kind::Str}, {"0o21602", Kind::Str},  {"9.09e3", Kind::Str},    {"1e3", Kind::Str},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Resolve(c.text), c.kind);
  }
  EXPECT_EQ(KindTag(Kind::Str), "!!str");
  EXPECT_EQ(KindTag(Kind::Int), "!!int");
}

// Looser than ParseFloat: the point and the exponent's sign may be left out, and integer forms
// count as well, so 1e3 gives 1000 and 0x10 gives 16. The 0o octal prefix is still refused.
TEST(Yaml11, NumberTextTakesTheExponentFormsOfLaterVersions) {
  const FloatCase cases[] = {
      {"1e3", true, 1000},   {"1.5e3", true, 1500},
      {"1E-3", true, 0.001}, {"-2e+1", true, -20},
      {"1_000", true, 1000}, {"0x10", true, 16},
      {"1.5", true, 1.5},    {".inf", true, std::numeric_limits<double>::infinity()},
      {"0o17", false, 0},    {"e3", false, 0},
      {"1e", false, 0},      {"abc", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double d = -42;
    EXPECT_EQ(ParseNumberText(c.text, d), c.ok);
    if (c.ok) {
      EXPECT_EQ(d, c.value);
    }
  }
}

// Fractions are cut toward zero, so -0.5 gives 0. The two limits are not symmetric: -2^63 fits,
// while 2^63 is one above INT64_MAX. Range and NaN must be checked before the cast, since
// converting a double that does not fit is undefined behaviour in C++.
TEST(Yaml11, TruncateToInt64) {
  EXPECT_EQ(TruncateToInt64(9100.9), 9100);
  EXPECT_EQ(TruncateToInt64(-9100.9), -9100);
  EXPECT_EQ(TruncateToInt64(-0.5), 0);
  EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(TruncateToInt64(1e300), std::nullopt);
  EXPECT_EQ(TruncateToInt64(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(TruncateToInt64(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
}

// Accepted UTF-8 comes back byte for byte: the byte-order mark stays, and CRLF and tabs are not
// rewritten.
TEST(Yaml11, PrepareTextAcceptsUtf8) {
  const std::string ok[] = {
      "",
      "a: 1\n",
      "name: gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\r\n\tx: y\n",
      "\xEF\xBB\xBF"
      "a: 1\n",         // UTF-8 byte-order mark
      "a: \xC2\x85\n",  // NEL is allowed
  };
  for (const auto& t : ok) {
    SCOPED_TRACE(t);
    auto r = PrepareText(t);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, t);
  }
}

// Columns count characters, not bytes: in the third row the two-byte character fills column 4, so
// the bad byte after it is at column 5 although it is the sixth byte. The row with a NUL gives its
// length, because a plain literal would end there.
TEST(Yaml11, PrepareTextRejectsInvalidUtf8AndControls) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: \xFF\n", "yaml: invalid UTF-8 at line 1, column 4"},
      {"a: 1\nb: \xC3\n", "yaml: invalid UTF-8 at line 2, column 4"},
      {"a: \xC3\xBC\xC0\x80", "yaml: invalid UTF-8 at line 1, column 5"},  // overlong
      {"a: \xED\xA0\x80", "yaml: invalid UTF-8 at line 1, column 4"},      // surrogate
      {std::string("a:\0 1", 5), "yaml: control characters are not allowed (U+0000 at line 1, column 3)"},
      {"\x01", "yaml: control characters are not allowed (U+0001 at line 1, column 1)"},
      {"a: b\x7F", "yaml: control characters are not allowed (U+007F at line 1, column 5)"},
      {"a: \xC2\x80", "yaml: control characters are not allowed (U+0080 at line 1, column 4)"},
      {"a: \xEF\xBF\xBE", "yaml: control characters are not allowed (U+FFFE at line 1, column 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = PrepareText(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
}

// Encodes code units one by one behind a byte-order mark and does not check surrogates, which lets
// the tests build broken input. U+00FC becomes FC 00 in little-endian order and 00 FC in
// big-endian.
std::string Utf16(const std::u16string& s, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : s) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// Unlike the UTF-8 mark, the UTF-16 mark is gone from the result. U+1F600 goes in as two code
// units and must come out as a single four-byte sequence.
TEST(Yaml11, PrepareTextConvertsUtf16WithByteOrderMark) {
  const std::u16string text = u"name: gr\u00FC\u00DF \U0001F600\n";
  for (bool be : {false, true}) {
    SCOPED_TRACE(be);
    auto r = PrepareText(Utf16(text, be));
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, "name: gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\n");
  }
  // Broken UTF-16 is refused.
  EXPECT_EQ(PrepareText(Utf16(u"a", false) + "x").error().What(), "yaml: invalid UTF-16: odd number of bytes");
  // The two rows break the pair from either side: a high surrogate at the end of the text, then a
  // low one with no high before it.
  EXPECT_EQ(PrepareText(Utf16(u"a: \xD800", false)).error().What(), "yaml: invalid UTF-16: unpaired surrogate");
  EXPECT_EQ(PrepareText(Utf16(u"a: \xDC00 ", true)).error().What(), "yaml: invalid UTF-16: unpaired surrogate");
  // UTF-32 (its little-endian mark begins like UTF-16's) holds NULs.
  EXPECT_FALSE(PrepareText(std::string("\xFF\xFE\0\0a\0\0\0", 8)));
  // UTF-16 without a byte-order mark is not guessed: its NULs are refused.
  EXPECT_FALSE(PrepareText(std::string("a\0:\0", 4)));
}

}  // namespace
}  // namespace quill::config::yaml11
