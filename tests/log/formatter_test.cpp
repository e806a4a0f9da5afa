/*
 * Pins the exact bytes that the two log formatters append for an entry: the template-based line
 * with time and caller, and the console form, either plain key=value text or coloured terminal
 * output. Entries are built with a fixed time and caller, so whole lines can be compared as
 * literals. Times are printed in the local zone, so the tests that show one set the zone first.
 * The last tests use a pipe and a pseudo-terminal to check how the console form picks its mode by
 * itself.
 */
#include "log/formatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "log/test_support.h"

namespace quill::log {
namespace {

using testing::ScopedTimeZone;

// 2025-03-14T01:26:53Z plus nsec.
WallTime At(int32_t nsec = 0) { return WallTime{1741915613, nsec}; }

// Each entry starts with a caller and a whole-second time; a test that needs a fraction or no
// caller changes the copy it gets back.
Entry MakeEntry(Level level, std::string message, Fields fields = {}) {
  Entry e;
  e.level = level;
  e.time = At();
  e.message = std::move(message);
  e.fields = std::move(fields);
  e.hasCaller = true;
  e.caller = Caller{"/build/src/app/app.cpp", 136};
  return e;
}

// Format appends to its buffer, so a fresh string is passed to get this one line alone.
std::string FormatLine(const Entry& e, bool callerReporting = true) {
  std::string out;
  LineFormatter().Format(e, callerReporting, out);
  return out;
}

// This guards only the length; the expected lines below pin what the template produces.
TEST(LineFormatter, DefaultTemplateIsSixtyFiveCharacters) { EXPECT_EQ(LineFormatter::kDefaultTemplate.size(), 65u); }

struct LineCase {
  const char* name;
  Entry entry;
  bool callerReporting;
  std::string want;
};

TEST(LineFormatter, Lines) {
  // With a zero offset the time ends in "Z", as the expected lines have it.
  ScopedTimeZone tz("UTC0");
  Entry fraction = MakeEntry(Level::Warn, "unknown log level: error, use default level: warn");
  // Trailing zeros of the fraction are dropped: 589700000 ns prints as ".5897", and a whole second
  // prints no fraction at all.
  fraction.time = At(589700000);
  Entry nanos = MakeEntry(Level::Error, "x");
  // Leading zeros are kept, so 123456 ns needs all nine digits: ".000123456".
  nanos.time = At(123456);
  Entry noCaller = MakeEntry(Level::Debug, "m");
  // The path and line stay set in the entry; the flag alone must be enough to leave them out.
  noCaller.hasCaller = false;

  // Fields keep the order they were given in and stand before the message, and a field holding an
  // error is left out. The template supplies the final line feed, so a message that ends in one
  // gives two. Placeholder names inside a message must come out as they are, which means inserted
  // text is not expanded again.
  const LineCase cases[] = {
      {"no fields", MakeEntry(Level::Info, "Shutting down server..."), true,
       "[INFO] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]:  Shutting down server...\n"},
      {"fraction", fraction, true,
       "[WARNING] 2025-03-14T01:26:53.5897Z  [/build/src/app/app.cpp:136]:  unknown log level: error, use "
       "default level: warn\n"},
      {"nanoseconds", nanos, true, "[ERROR] 2025-03-14T01:26:53.000123456Z  [/build/src/app/app.cpp:136]:  x\n"},
      {"fields; the error does not show",
       MakeEntry(Level::Error, "Failed to encode healthz response",
                 {{"method", std::string("GET")}, {"path", std::string("/healthz")}, {"error", Error("broken pipe")}}),
       true,
       "[ERROR] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]: method=GET path=/healthz  Failed to encode "
       "healthz response\n"},
      {"boolean, integer and time fields",
       MakeEntry(Level::Info, "m", {{"ok", true}, {"n", int64_t{-42}}, {"t", WallTime{1741915613, 500000000}}}), true,
       "[INFO] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]: ok=true n=-42 t=2025-03-14 01:26:53.5 +0000 UTC  "
       "m\n"},
      {"message with a line feed keeps it", MakeEntry(Level::Error, "ListenAndServe Error: boom\n"), true,
       "[ERROR] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]:  ListenAndServe Error: boom\n\n"},
      {"empty message", MakeEntry(Level::Info, ""), true,
       "[INFO] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]:  \n"},
      {"placeholders in the message stay",
       MakeEntry(Level::Info, "%time% %message% %levelname% %lineno% %filename% %extends%", {{"k", std::string("v")}}),
       true,
       "[INFO] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]: k=v  %time% %message% %levelname% %lineno% "
       "%filename% %extends%\n"},
      {"caller reporting off", MakeEntry(Level::Info, "m"), false, "[INFO] 2025-03-14T01:26:53Z  :  m\n"},
      {"entry without caller", noCaller, true, "[DEBUG] 2025-03-14T01:26:53Z  :  m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(c.entry, c.callerReporting), c.want);
  }
}

TEST(LineFormatter, LocalZoneOffset) {
  // In a POSIX zone string the sign counts westward, so "CEST-2" is two hours ahead of UTC and
  // 01:26:53Z becomes 03:26:53+02:00.
  ScopedTimeZone tz("CEST-2");
  Entry e = MakeEntry(Level::Warn, "support level is [debug,info,warn]");
  e.time = At(589820000);
  EXPECT_EQ(FormatLine(e),
            "[WARNING] 2025-03-14T03:26:53.58982+02:00  [/build/src/app/app.cpp:136]:  support level is "
            "[debug,info,warn]\n");
  std::string t;
  // The long form writes the offset without a colon and adds the zone name; 5000 ns is 5
  // microseconds, hence ".000005".
  AppendLongTime(t, At(5000));
  EXPECT_EQ(t, "2025-03-14 03:26:53.000005 +0200 CEST");
}

TEST(LineFormatter, AppendsToWhatIsThere) {
  ScopedTimeZone tz("UTC0");
  // The placeholders of earlier text in the buffer are not touched.
  std::string out = "%time% %extends%|";
  LineFormatter().Format(MakeEntry(Level::Info, "m", {{"a", std::string("b")}}), true, out);
  EXPECT_EQ(out, "%time% %extends%|[INFO] 2025-03-14T01:26:53Z  [/build/src/app/app.cpp:136]: a=b  m\n");
}

TEST(LineFormatter, CustomTemplate) {
  ScopedTimeZone tz("UTC0");
  std::string out;
  // Only the first occurrence of a placeholder is replaced, so the second %levelname% stays as
  // text.
  LineFormatter("%levelname%|%message%|%levelname%\n").Format(MakeEntry(Level::Info, "m"), true, out);
  EXPECT_EQ(out, "INFO|m|%levelname%\n");
}

std::string FormatConsole(ConsoleFormatter::Mode mode, const Entry& e) {
  std::string out;
  ConsoleFormatter(mode).Format(e, false, out);
  return out;
}

struct ConsoleCase {
  const char* name;
  Entry entry;
  std::string plain;
  std::string terminal;
};

TEST(ConsoleFormatter, Lines) {
  // The terminal form pads a message to 44 columns and then adds one space, so an empty message
  // leaves 45 spaces after the level's separator.
  const std::string pad(44, ' ');
  // Padding counts characters: three two-byte letters take 3 columns and get 41 spaces, and the
  // invalid byte \xff counts as one. The terminal form removes one trailing line feed, so "a\n\n"
  // keeps a line feed, counts as 2 and gets 42 spaces. The plain form keeps both, escaped, quotes
  // any value that is not a bare word, and omits msg when the message is empty. Both forms sort
  // fields by key and, unlike the line formatter, show the error.
  const ConsoleCase cases[] = {
      {"version line", MakeEntry(Level::Info, "quillstat version: 1.0.0\n"),
       "level=info msg=\"quillstat version: 1.0.0\\n\"\n",
       "\x1b[36mINFO\x1b[0m quillstat version: 1.0.0" + std::string(44 - 24, ' ') + " \n"},
      {"error", MakeEntry(Level::Error, "Parsing log size failed: unhandled size name: xb"),
       "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n",
       "\x1b[31mERRO\x1b[0m Parsing log size failed: unhandled size name: xb \n"},
      {"bare word", MakeEntry(Level::Warn, "a-b.c/d@e^f_g+h9"), "level=warning msg=a-b.c/d@e^f_g+h9\n",
       "\x1b[33mWARN\x1b[0m a-b.c/d@e^f_g+h9" + std::string(44 - 16, ' ') + " \n"},
      {"empty message", MakeEntry(Level::Debug, ""), "level=debug\n", "\x1b[37mDEBU\x1b[0m " + pad + " \n"},
      {"escapes", MakeEntry(Level::Info, "tab\there \"q\" back\\slash \x01 \xff caf\xc3\xa9"),
       "level=info msg=\"tab\\there \\\"q\\\" back\\\\slash \\x01 \\xff caf\xc3\xa9\"\n",
       "\x1b[36mINFO\x1b[0m tab\there \"q\" back\\slash \x01 \xff caf\xc3\xa9" + std::string(44 - 32, ' ') + " \n"},
      {"characters, not bytes, fill the column", MakeEntry(Level::Info, "\xc3\xa9\xc3\xa9\xc3\xa9"),
       "level=info msg=\"\xc3\xa9\xc3\xa9\xc3\xa9\"\n",
       "\x1b[36mINFO\x1b[0m \xc3\xa9\xc3\xa9\xc3\xa9" + std::string(41, ' ') + " \n"},
      {"only one line feed removed", MakeEntry(Level::Info, "a\n\n"), "level=info msg=\"a\\n\\n\"\n",
       "\x1b[36mINFO\x1b[0m a\n" + std::string(42, ' ') + " \n"},
      {"a long message is not cut", MakeEntry(Level::Info, std::string(50, 'x')),
       "level=info msg=" + std::string(50, 'x') + "\n", "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
      {"fields in key order",
       MakeEntry(Level::Error, "m",
                 {{"path", std::string("/x")},
                  {"method", std::string("GET")},
                  {"error", Error("boom x")},
                  {"n", int64_t{7}},
                  {"ok", false}}),
       "level=error msg=m error=\"boom x\" method=GET n=7 ok=false path=/x\n",
       "\x1b[31mERRO\x1b[0m m" + std::string(43, ' ') +
           "  \x1b[31merror\x1b[0m=\"boom x\" \x1b[31mmethod\x1b[0m=GET \x1b[31mn\x1b[0m=7 \x1b[31mok\x1b[0m=false "
           "\x1b[31mpath\x1b[0m=/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsole(ConsoleFormatter::Mode::Plain, c.entry), c.plain);
    EXPECT_EQ(FormatConsole(ConsoleFormatter::Mode::Terminal, c.entry), c.terminal);
  }
}

TEST(ConsoleFormatter, NoCallerNoTime) {
  Entry e = MakeEntry(Level::Info, "m");
  std::string out;
  // The entry has a caller and reporting is switched on, yet neither caller nor time may appear.
  ConsoleFormatter(ConsoleFormatter::Mode::Plain).Format(e, true, out);
  EXPECT_EQ(out, "level=info msg=m\n");
}

TEST(ConsoleFormatter, PipeIsPlain) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The descriptor serves only to choose the mode; the formatted text goes to the string, so
  // nobody has to read the pipe.
  ConsoleFormatter f(ConsoleFormatter::Mode::Auto, p[1]);
  EXPECT_FALSE(f.Terminal());
  std::string out;
  f.Format(MakeEntry(Level::Info, "m"), false, out);
  EXPECT_EQ(out, "level=info msg=m\n");
  close(p[0]);
  close(p[1]);
}

TEST(ConsoleFormatter, TerminalDecidedOnceAtFirstEntry) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
  // The slave side can be opened only after the master has been granted and unlocked, in this
  // order.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The descriptor number the formatter asks about: a pipe when made, a
  // terminal at the first entry, a pipe again afterwards.
  int fd = dup(p[1]);
  ConsoleFormatter f(ConsoleFormatter::Mode::Auto, fd);
  // dup2 changes what the number refers to while the formatter keeps the same number. A check made
  // in the constructor would have seen the pipe and chosen plain output.
  ASSERT_EQ(dup2(slave, fd), fd);
  std::string first;
  f.Format(MakeEntry(Level::Info, "m"), false, first);
  // rfind with position 0 can match only at the start, so this is a prefix test for the coloured
  // level.
  EXPECT_EQ(first.rfind("\x1b[36mINFO", 0), 0u) << first;
  ASSERT_EQ(dup2(p[1], fd), fd);
  // The number refers to a pipe again, so true can only be the answer remembered from the first
  // entry.
  EXPECT_TRUE(f.Terminal());
  for (int v : {fd, slave, master, p[0], p[1]}) close(v);
}

}  // namespace
}  // namespace quill::log
