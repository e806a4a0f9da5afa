/*
 * Pins the text exposition output byte for byte: how sample values are spelled, and how help text,
 * label values and names come out under the escaping schemes. The value tests call
 * AppendSampleValue directly, first against a table written by hand, then against
 * referenceSampleValue, which derives the expected text from std::to_chars. The encoder tests fill
 * a Families object and pass its list() and values() to EncodeText with a scheme and an output
 * string. Both functions append to that string, so what it held before must stay in front.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expo/encode.h"
#include "expo/families.h"

namespace quill::expo {
namespace {

TEST(SampleValueTest, Forms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  };
  // The pairs around the limits fix where the exponent form starts: 999999 stays plain but 1000000
  // is 1e+06, and 0.0001 stays plain but 1.5e-5 does not. Negative zero loses its sign.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already ...992 before
  // the call.
  const Case cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {2, "2"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {42, "42"},
      {350, "350"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {12345.678, "12345.678"},
      {1000000, "1e+06"},
      {-1000000, "-1e+06"},
      {1234567, "1.234567e+06"},
      {123456789012, "1.23456789012e+11"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {-0.00012, "-0.00012"},
      {1.5e-5, "1.5e-05"},
      {-1e-5, "-1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    AppendSampleValue(out, c.v);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
}

// The sample value as the shortest scientific text that reads back exactly
// gives it, in the format's forms.
std::string referenceSampleValue(double v) {
  // The longest shortest-form double takes 24 characters (sign, 17 digits, point, "e", sign, three
  // exponent digits), so 40 cannot run out.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  // Needs a finite v: "inf" and "nan" have no "e" to split at, so the caller must keep them out.
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // Exponents -4 to 5 are written plainly, the rest keep to_chars' own form, such as 1e+06.
  if (exp < -4 || exp >= 6) return sci;
  std::string sign, digits;
  // Drops the point and sets the sign apart: -1.234567e+05 leaves "-" and 1234567.
  for (char c : sci.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  // 1.2e-04 has digits 12 and exponent -4, so three zeros follow the point: 0.00012.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  // 3.5e+02 has digits 35 and three integer places, so one zero is added: 350.
  if (digits.size() <= intDigits) return sign + digits + std::string(intDigits - digits.size(), '0');
  // 1.234567e+05 has six integer places, so the point goes after the sixth digit: 123456.7.
  return sign + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

// Decimal numbers of every length and scale (what watched files hold), their
// neighbours, and doubles of any bits: each written as the shortest digits
// that read back exactly.
TEST(SampleValueTest, ShortestDigitsOfManyValues) {
  // The fixed seed makes every run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(37);
  std::vector<double> values;
  for (int digits = 1; digits <= 17; ++digits) {
    for (int k = 0; k <= 22; ++k) {
      for (int i = 0; i < 40; ++i) {
        uint64_t m = rng() % 100000000000000000ULL;
        uint64_t limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        // Leaves at most this many digits; fewer are possible. The largest limit, 10^17, still
        // fits in 64 bits.
        m %= limit;
        const double v = static_cast<double>(m) / std::pow(10.0, k);
        values.push_back(v);
        values.push_back(-v);
        // The adjacent doubles on either side mostly need 16 or 17 digits, so a writer that rounds
        // too early would give v's text for them too.
        values.push_back(std::nextafter(v, 0.0));
        values.push_back(std::nextafter(v, 1e300));
      }
    }
  }
  for (double v : {999999999999999.0, 999999999999999.9, 1e15, 1e15 + 1, 99999999999999.99, 0.1 + 0.2, 1e-22, 1.5e-16,
                   4.35, 2.675, 1e23, 5e-324, 9007199254740991.0}) {
    values.push_back(v);
  }
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double v;
    // Copying the bits reaches every exponent, subnormals included. NaN and infinities are dropped
    // because the reference cannot split them.
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  int wrong = 0;
  for (double v : values) {
    // Negative zero also equals 0 and is skipped here: the reference would give "-0" where the
    // format wants "0". The Forms table covers all of these values.
    if (v == 0 || v == 1 || v == -1) continue;
    std::string out;
    AppendSampleValue(out, v);
    const std::string want = referenceSampleValue(v);
    // Each mismatch is counted, but only the first ten are printed, so a broad failure stays
    // readable.
    if (out != want && ++wrong <= 10) ADD_FAILURE() << "value " << want << " written as " << out;
  }
  EXPECT_EQ(wrong, 0);
}

// Help text escapes the backslash and the newline but keeps its quotes, while label values escape
// quotes as well. An empty help still leaves the space after the name, and a sample without labels
// gets no braces.
TEST(EncodeTextTest, FamiliesWithEscapes) {
  Families fams;
  fams.Gauge("quill_a", "Back\\slash and\nline \"quotes\" kept", {{{}, 1}, {{{"a", "x\\y\"z\nw"}, {"b", "2"}}, 0.5}});
  fams.Gauge("quill_b", "", {{{{"file_path", "/tmp/v"}}, 1e6}});
  fams.Add("quill_c", "c", MetricType::Counter, {{{}, -1}});
  std::string out = "prefix\n";
  EncodeText(fams.list(), fams.values(), Escaping::Underscores, out);
  EXPECT_EQ(out,
            "prefix\n"
            "# HELP quill_a Back\\\\slash and\\nline \"quotes\" kept\n"
            "# TYPE quill_a gauge\n"
            "quill_a 1\n"
            "quill_a{a=\"x\\\\y\\\"z\\nw\",b=\"2\"} 0.5\n"
            "# HELP quill_b \n"
            "# TYPE quill_b gauge\n"
            "quill_b{file_path=\"/tmp/v\"} 1e+06\n"
            "# HELP quill_c c\n"
            "# TYPE quill_c counter\n"
            "quill_c -1\n");
}

TEST(EncodeTextTest, NothingForNoFamilies) {
  std::string out;
  EncodeText({}, {}, Escaping::Underscores, out);
  EXPECT_EQ(out, "");
}

// A metric name outside the plain form moves into the braces as their first item, even when the
// sample has no labels. Quoting is decided name by name: the label a stays bare beside "my.label".
TEST(EncodeTextTest, Utf8NamesAreQuotedWhenAllowed) {
  Families fams;
  fams.Gauge("my.metric", "h", {{{}, 1}, {{{"a", "b"}, {"my.label", "v"}}, 2}});
  fams.Gauge("plain", "", {{{{"la bel", "\"q\""}}, 3}});
  std::string out;
  EncodeText(fams.list(), fams.values(), Escaping::AllowUtf8, out);
  EXPECT_EQ(out,
            "# HELP \"my.metric\" h\n"
            "# TYPE \"my.metric\" gauge\n"
            "{\"my.metric\"} 1\n"
            "{\"my.metric\",a=\"b\",\"my.label\"=\"v\"} 2\n"
            "# HELP plain \n"
            "# TYPE plain gauge\n"
            "plain{\"la bel\"=\"\\\"q\\\"\"} 3\n");
}

// Under Underscores both "-" and "." become "_". Under Dots a "." becomes "_dot_", an existing "_"
// is doubled and "-" also gives "__", so quill_my-metric turns into quill__my__metric.
TEST(EncodeTextTest, NamesEscapedByTheScheme) {
  Families fams;
  fams.Gauge("quill_my-metric", "h", {{{{"my.label", "v"}}, 1}});
  std::string under;
  EncodeText(fams.list(), fams.values(), Escaping::Underscores, under);
  EXPECT_EQ(under,
            "# HELP quill_my_metric h\n"
            "# TYPE quill_my_metric gauge\n"
            "quill_my_metric{my_label=\"v\"} 1\n");
  std::string dots;
  EncodeText(fams.list(), fams.values(), Escaping::Dots, dots);
  EXPECT_EQ(dots,
            "# HELP quill__my__metric h\n"
            "# TYPE quill__my__metric gauge\n"
            "quill__my__metric{my_dot_label=\"v\"} 1\n");
}

// A ":" is valid in metric names only: in a label name it is escaped by
// every scheme that escapes, and quoted where names are kept.
TEST(EncodeTextTest, ColonInLabelNamesIsEscaped) {
  Families fams;
  fams.Gauge("quill_a:b", "h", {{{{"a:b", "1"}}, 1}});
  // The metric name stays whole in each row, and its "_" is not doubled even under Dots. Values
  // marks the label with "U__" and writes ":" as its hex code 3a between underscores.
  const struct {
    Escaping esc;
    const char* line;
  } cases[] = {
      {Escaping::Underscores, "quill_a:b{a_b=\"1\"} 1\n"},
      {Escaping::Dots, "quill_a:b{a__b=\"1\"} 1\n"},
      {Escaping::Values, "quill_a:b{U__a_3a_b=\"1\"} 1\n"},
      {Escaping::AllowUtf8, "quill_a:b{\"a:b\"=\"1\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(EscapingName(c.esc)));
    std::string out;
    EncodeText(fams.list(), fams.values(), c.esc, out);
    EXPECT_EQ(out, std::string("# HELP quill_a:b h\n# TYPE quill_a:b gauge\n") + c.line);
  }
}

}  // namespace
}  // namespace quill::expo
