#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>

#include "base/duration.h"
#include "base/fdio.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "support/time_zone.h"

namespace quill {
namespace {

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  // Larger than a pipe's buffer, so the writes are continued, not repeated.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  const std::string big(70000, 'x');
  size_t written = 0;
  EXPECT_EQ(WriteAll(p[1], big, &written), EAGAIN);  // nobody reads: it stops, it does not spin
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, big.size());
  ::close(p[0]);
  // A reader gone: the error, not the end of the process.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(WriteAll(p[1], "x", &written), EPIPE);
  EXPECT_EQ(written, 0u);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
  EXPECT_EQ(WriteAll(p[1], "x"), EBADF);
  EXPECT_EQ(WriteAll(p[1], ""), 0);  // nothing to write touches nothing

  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(WriteAll(p[1], "hello", &written), 0);
  EXPECT_EQ(written, 5u);
  char buf[8] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(LocalTime, OneFamilyOfForms) {
  testsupport::ScopedTimeZone tz("XST+3:30");  // west of Greenwich: a negative offset with minutes
  WallTime t{1741915613, 500000000};
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-03-13T21:56:53.5-03:30");
  EXPECT_EQ(FormatStdLogTime(t), "2025/03/13 21:56:53");
  std::string s;
  AppendLongTime(s, WallTime{1741915613, 0});
  EXPECT_EQ(s, "2025-03-13 21:56:53 -0330 XST");
}

TEST(Duration, ParsesTexts) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"1s", kSecond},
      {"1.5s", 1500 * kMillisecond},
      {"500ms", 500 * kMillisecond},
      {"7h30m", 7 * kHour + 30 * kMinute},
      {"1h0m0s", kHour},
      {"-1.5ms", -1500 * kMicrosecond},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"2ns", 2},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"168h", 168 * kHour},
      {"1h1m1s1ms1us1ns", kHour + kMinute + kSecond + kMillisecond + kMicrosecond + 1},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ns, c.ns);
  }
}

TEST(Duration, RejectsWithMessages) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"90", "time: missing unit in duration \"90\""},
      {"7d", "time: unknown unit \"d\" in duration \"7d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1.2.3s", "time: missing unit in duration \"1.2.3s\""},
      {"s", "time: invalid duration \"s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"1\xff", "time: unknown unit \"\\xff\" in duration \"1\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.msg);
  }
}

TEST(Duration, GreekMuIsNoUnit) {
  // The micro sign (U+00B5) is a unit; the Greek small letter mu (U+03BC),
  // which looks the same, is not.
  auto r = ParseDuration("1\xCE\xBCs");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What().rfind("time: unknown unit \"", 0), 0u) << r.error().What();
}

TEST(Duration, Formats) {
  struct Case {
    int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {168 * kHour, "168h0m0s"},
      {-kSecond, "-1s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(FormatDuration(Duration{c.ns}), c.out);
  }
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {std::string("\0", 1), "\"\\x00\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// Printable are the Unicode letters, marks, numbers, punctuation and
// symbols and the ASCII space; format characters, unassigned code points,
// private use and other spaces are escaped.
TEST(Quote, EscapesExactlyTheNonPrintable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xD8\x80", "\"\\u0600\""},                   // Arabic number sign (Cf)
      {"\xD8\x85", "\"\\u0605\""},                   // Cf
      {"\xD8\x9C", "\"\\u061c\""},                   // Arabic letter mark (Cf)
      {"\xE1\xA0\x8E", "\"\\u180e\""},               // Mongolian vowel separator (Cf)
      {"\xCD\xB8", "\"\\u0378\""},                   // unassigned
      {"\xEF\xB7\x90", "\"\\ufdd0\""},               // noncharacter
      {"\xF3\xA0\x82\x80", "\"\\U000e0080\""},       // unassigned in the tag block
      {"\xE2\x80\xAE", "\"\\u202e\""},               // right-to-left override (Cf)
      {"\xF0\x91\x82\xBD", "\"\\U000110bd\""},       // Kaithi number sign (Cf)
      {"\xE3\x80\x80", "\"\\u3000\""},               // ideographic space (Zs)
      {"\xEE\x80\x80", "\"\\ue000\""},               // private use
      {"\xCD\xBE", "\"\xCD\xBE\""},                  // Greek question mark (Po)
      {"\xCC\x81", "\"\xCC\x81\""},                  // combining acute accent (Mn)
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},          // euro sign (Sc)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji (So)
      {"\xE4\xB8\x80", "\"\xE4\xB8\x80\""},          // CJK ideograph, in a First/Last block (Lo)
      {"\xF0\xB2\x8E\xAF", "\"\xF0\xB2\x8E\xAF\""},  // last of CJK extension H (Lo)
      {"\xF0\xB2\x8E\xB0", "\"\\U000323b0\""},       // just past it: unassigned
      {"a b", "\"a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// The markup characters become references either way; the other bytes are
// copied as they are, or (for a page that must stay valid UTF-8) control
// characters and bytes of invalid UTF-8 become visible escapes.
TEST(AppendHTMLEscaped, MarkupAlwaysOtherBytesAsAsked) {
  struct Case {
    std::string in;
    std::string asIs;
    std::string visible;
  } cases[] = {
      {"", "", ""},
      {"plain /path", "plain /path", "plain /path"},
      {"<a href=\"x\">'&'</a>", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;",
       "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {std::string("a\0b\tc\n\x1f\x7f", 8), std::string("a\0b\tc\n\x1f\x7f", 8), "a\\x00b\\x09c\\x0a\\x1f\\x7f"},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // U+FFFD itself is valid
      {"\xff<\xC3", "\xff&lt;\xC3", "\\xff&lt;\\xc3"},   // invalid and truncated
      {"\xE2\x82<", "\xE2\x82&lt;", "\\xe2\\x82&lt;"},   // cut short by markup
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    std::string out = "kept ";
    AppendHTMLEscaped(out, c.in, HtmlBytes::AsIs);
    EXPECT_EQ(out, "kept " + c.asIs);
    out.clear();
    AppendHTMLEscaped(out, c.in, HtmlBytes::Visible);
    EXPECT_EQ(out, c.visible);
  }
}

TEST(Utf8, Validates) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("plain \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUtf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xE2\x82"));          // truncated
  EXPECT_FALSE(ValidUtf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(Format, VerbsAndJoining) {
  EXPECT_EQ(Sprintf("%s version: %s\n", "quillstat", "1.0.0"), "quillstat version: 1.0.0\n");
  EXPECT_EQ(Sprintf("Error reading %s: %v", "/x", Error("open /x: no such file or directory")),
            "Error reading /x: open /x: no such file or directory");
  EXPECT_EQ(Sprintf("%q is not a valid metric name", ""), "\"\" is not a valid metric name");
  EXPECT_EQ(Sprintf("%d error(s) occurred:", 2), "2 error(s) occurred:");
  EXPECT_EQ(Sprintf("interval: %v, size: %v", Duration{kSecond}, int64_t{100}), "interval: 1s, size: 100");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%s"), "%!s(MISSING)");
  // Neighbouring values get a blank only when neither is text.
  EXPECT_EQ(Sprint("Failed to unpack config: ", Error("EOF")), "Failed to unpack config: EOF");
  EXPECT_EQ(Sprint(Error("a"), Error("b")), "a b");
  EXPECT_EQ(Sprint(1, 2, "x", 3), "1 2x3");
}

TEST(Format, FloatDefaultForm) {
  EXPECT_EQ(FormatFloatV(1), "1");
  EXPECT_EQ(FormatFloatV(0.5), "0.5");
  EXPECT_EQ(FormatFloatV(1e6), "1e+06");
  EXPECT_EQ(FormatFloatV(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatV(123456.7), "123456.7");
  EXPECT_EQ(FormatFloatV(1.5e-5), "1.5e-05");
  EXPECT_EQ(FormatFloatV(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatV(-0.0), "-0");
  EXPECT_EQ(FormatFloatV(std::nan("")), "NaN");
}

TEST(OsError, LowerCaseWithOperationAndPath) {
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).What(), "open /x/y: no such file or directory");
  EXPECT_EQ(PathError("read", "/x", EISDIR).What(), "read /x: is a directory");
  EXPECT_EQ(LinkError("rename", "/a", "/a.1", EACCES).What(), "rename /a /a.1: permission denied");
}

}  // namespace
}  // namespace quill
