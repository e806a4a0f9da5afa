/*
 * Exercises the logger through its free functions and checks the exact text that reaches each
 * destination. The logger is process-wide state with two phases: after a reset, entries go as
 * console lines to standard error, and once Init is given a writer they become file lines carrying
 * the caller's path and line. Tests based on the fixture replace both standard streams with
 * capturing writers, while the broken-stream test works on the real descriptors. Later tests put a
 * real rotator behind Init and log from several threads, then read back what was written to show
 * that entries stay whole.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/filerotator.h"
#include "log/formatter.h"
#include "log/log.h"
#include "log/test_support.h"

namespace quill::log {
namespace {

namespace fs = std::filesystem;
using testing::CaptureWriter;
using testing::Lines;
using testing::ReadFile;
using testing::ScopedTimeZone;
using testing::TempDir;

// Each test starts in the console phase with both standard streams captured.
class LoggerTest : public ::testing::Test {
 protected:
  // Forcing the terminal answer to false keeps the expected console text the same whether the
  // tests run in a terminal or with redirected output; the one test of the coloured form switches
  // it on itself.
  void SetUp() override {
    SetStandardStreamsForTest(out_, err_);
    SetTerminalForTest(false);
    ResetForTest();
  }
  // Null streams and an empty terminal setting withdraw the overrides. The broken-stream test has
  // no fixture and needs the logger to write to the real descriptors, so a capture left installed
  // here would defeat it.
  void TearDown() override {
    ResetForTest();
    SetTerminalForTest(std::nullopt);
    SetStandardStreamsForTest(nullptr, nullptr);
  }
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> err_ = std::make_shared<CaptureWriter>();
};

// The line of log.cpp that holds the given text, counted from 1.
unsigned SourceLine(const std::string& file, const std::string& text) {
  // Only the first match counts, so the searched text must not occur earlier in the file. An
  // unreadable file or absent text gives 0, which can't equal a real line number because counting
  // starts at 1.
  std::ifstream in(file);
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n) {
    if (line.find(text) != std::string::npos) return n;
  }
  return 0;
}

// The caller part of a file line: "[path:line]".
std::string CallerOf(const std::string& line) {
  // The two leading spaces keep the search off the level tag at the start of the line. For "x
  // [a.cpp:12]:  hi", open is 1 and close is 12, so 8 characters from position 4 are taken:
  // "a.cpp:12".
  size_t open = line.find("  [");
  size_t close = line.find("]:", open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 3, close - open - 3);
}

TEST_F(LoggerTest, ConsolePhaseWritesPlainLinesToStandardError) {
  InitDefaultLog();
  Printf("%s version: %s\n", "quillstat", "1.0.0");
  Infof("Loaded config file from: %s", "/etc/talvo-exporter/quillstat.yaml");
  Debugf("not shown");
  Errorf("SetUp error: %v", Error("unhandled size name: xb"));
  // The line feed in the Printf text shows up escaped inside the quoted message, and the real one
  // ends the entry. The Debugf call leaves no trace, so the default threshold lies above debug.
  EXPECT_EQ(err_->Writes(), (std::vector<std::string>{
                                "level=info msg=\"quillstat version: 1.0.0\\n\"\n",
                                "level=info msg=\"Loaded config file from: /etc/talvo-exporter/quillstat.yaml\"\n",
                                "level=error msg=\"SetUp error: unhandled size name: xb\"\n",
                            }));
  EXPECT_TRUE(out_->Writes().empty());
}

TEST_F(LoggerTest, ConsolePhaseOnATerminal) {
  SetTerminalForTest(true);
  InitDefaultLog();
  Printf("%s version: %s\n", "quillstat", "1.0.0");
  // The message loses its own line feed and is padded: 24 characters plus 20 spaces fill a column
  // of 44, followed by one space and the line end.
  EXPECT_EQ(err_->All(), "\x1b[36mINFO\x1b[0m quillstat version: 1.0.0" + std::string(20, ' ') + " \n");
}

TEST_F(LoggerTest, ThresholdDropsLessSevereEntries) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"debug", {"error", "warning", "info", "debug"}},
      {"info", {"error", "warning", "info"}},
      {"warn", {"error", "warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto w = std::make_shared<CaptureWriter>();
    SetOutput(w);
    SetFormatter(std::make_shared<ConsoleFormatter>(ConsoleFormatter::Mode::Plain));
    // With a null writer, Init changes the threshold while the entries still reach the writer and
    // formatter set just above. The parsing below depends on that, since it expects the plain
    // console form.
    Init(nullptr, c.level);
    Errorf("x");
    Warnf("x");
    Infof("x");
    Debugf("x");
    std::vector<std::string> got;
    // Skips the 6 characters of "level=" and stops at the first space. In "level=warning msg=x"
    // that space is at 13, so 7 characters remain: "warning", the printed form of the threshold
    // text "warn".
    for (const auto& line : w->Writes()) got.push_back(line.substr(6, line.find(' ') - 6));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LoggerTest, LevelTexts) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    std::string text;
    Level want;
    std::string warnedAs;  // empty: no warnings
  };
  // Matching ignores case but does not trim, so " info" is unknown. Unknown texts fall back to
  // Warn and are reported in lower case. "error" counts as unknown too, although entries can be
  // logged at that level.
  const Case cases[] = {
      {"info", Level::Info, ""},       {"INFO", Level::Info, ""},
      {"Debug", Level::Debug, ""},     {"WARN", Level::Warn, ""},
      {"\u0130NFO", Level::Info, ""},  // capital I with dot lower-cases to i
      {" info", Level::Warn, " info"}, {"warning", Level::Warn, "warning"},
      {"error", Level::Warn, "error"}, {"trace", Level::Warn, "trace"},
      {"", Level::Warn, ""},           {"\u00C9RROR", Level::Warn, "\u00E9rror"},
  };
  // Climbs from tests/log/logger_test.cpp to the root of the source tree. The source file is read
  // while the test runs, so it must be reachable from the working directory if the compiler
  // recorded relative paths.
  const std::string logCpp = fs::path(__FILE__).parent_path().parent_path().parent_path() / "src/log/log.cpp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = std::make_shared<CaptureWriter>();
    Init(w, c.text);
    EXPECT_EQ(GetLevel(), c.want);
    std::vector<std::string> writes = w->Writes();
    // The branch goes by level and text instead of warnedAs, because the empty text has nothing to
    // show in warnedAs and still produces both warnings.
    if (c.want != Level::Warn || c.text == "WARN") {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("]:  unknown log level: " + c.warnedAs + ", use default level: warn\n"), std::string::npos)
        << writes[0];
    EXPECT_EQ(writes[0].rfind("[WARNING] ", 0), 0u);
    EXPECT_NE(writes[1].find("]:  support level is [debug,info,warn]\n"), std::string::npos) << writes[1];
    // Their caller is the logging call inside Init.
    std::string c0 = CallerOf(writes[0]), c1 = CallerOf(writes[1]);
    std::string file0 = c0.substr(0, c0.rfind(':'));
    // Compares the files themselves, not their path strings, since the build may spell the two
    // paths differently.
    EXPECT_TRUE(fs::equivalent(file0, logCpp)) << c0;
    // The expected number is looked up by the text of the logging call, so moving that call within
    // log.cpp is harmless, but rewording its literal breaks this check. The last colon separates
    // the number, as a path may contain colons too.
    EXPECT_EQ(c0.substr(c0.rfind(':') + 1), std::to_string(SourceLine(file0, "unknown log level: %s")));
    EXPECT_EQ(c1.substr(c1.rfind(':') + 1), std::to_string(SourceLine(file0, "\"support level is")));
  }
}

TEST_F(LoggerTest, FilePhaseLineCarriesTheCallerOfTheLoggingCall) {
  ScopedTimeZone tz("UTC0");
  auto w = std::make_shared<CaptureWriter>();
  Init(w, "debug");
  // The logging call must stay on the very next line; anything inserted between the two shifts the
  // expected number.
  const unsigned line = __LINE__ + 1;
  Infof("Listening on %s:%d", "127.0.0.1", 8080);
  ASSERT_EQ(w->Writes().size(), 1u);
  const std::string got = w->Writes()[0];
  EXPECT_EQ(got.rfind("[INFO] ", 0), 0u);
  EXPECT_EQ(CallerOf(got), std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(got.substr(got.find("]: ")), "]:  Listening on 127.0.0.1:8080\n");
}

TEST_F(LoggerTest, LogJoinsValues) {
  auto w = std::make_shared<CaptureWriter>();
  SetOutput(w);
  Log(Level::Error, "Failed to unpack config: ", Error("yaml: line 3: bad"));
  // A space goes only between neighbours that are both not strings: 1 and 2 become "1 2", and 3
  // and true become "3 true", while "a" and "b" attach directly, giving "a1 2b3 true".
  Log(Level::Info, "a", 1, 2, "b", int64_t{3}, true);
  Log(Level::Info, "");
  EXPECT_EQ(w->Writes(), (std::vector<std::string>{
                             "level=error msg=\"Failed to unpack config: yaml: line 3: bad\"\n",
                             "level=info msg=\"a1 2b3 true\"\n",
                             "level=info\n",
                         }));
}

TEST_F(LoggerTest, LogWithFields) {
  ScopedTimeZone tz("UTC0");
  auto console = std::make_shared<CaptureWriter>();
  SetOutput(console);
  Fields f = {{"method", std::string("GET")}, {"path", std::string("/healthz")}, {"error", Error("broken pipe")}};
  LogFields(f, Level::Error, "Failed to encode healthz response");
  // Console fields follow the message sorted by key, whatever order they were given in, and a
  // value with a space is quoted. The file form checked below puts fields before the message and
  // leaves out the error field.
  EXPECT_EQ(console->All(),
            "level=error msg=\"Failed to encode healthz response\" error=\"broken pipe\" method=GET path=/healthz\n");

  auto file = std::make_shared<CaptureWriter>();
  Init(file, "debug");
  LogFields(f, Level::Error, "Failed to encode healthz response");
  std::string got = file->All();
  EXPECT_EQ(got.substr(got.find("]: ")), "]: method=GET path=/healthz  Failed to encode healthz response\n");
}

TEST_F(LoggerTest, LogOutputEchoesWithoutLineEndAndLogsAtInfo) {
  ScopedTimeZone tz("UTC0");
  auto file = std::make_shared<CaptureWriter>();
  Init(file, "info");
  LogOutput("Shutting down server...");
  LogOutput("%s", "next");
  // The two echoes run together because nothing is added to them, whereas each file entry gets its
  // own line end.
  EXPECT_EQ(out_->All(), "Shutting down server...next");
  ASSERT_EQ(file->Writes().size(), 2u);
  const std::string line = file->Writes()[0];
  EXPECT_EQ(line.substr(line.find("]: ")), "]:  Shutting down server...\n");
  // The caller is the logging call inside LogOutput, not this test.
  std::string caller = CallerOf(line);
  std::string path = caller.substr(0, caller.rfind(':'));
  EXPECT_EQ(fs::path(path).filename(), "log.cpp");
  EXPECT_EQ(caller.substr(caller.rfind(':') + 1), std::to_string(SourceLine(path, "WriteEntry(Level::Info, Caller{")));
}

TEST_F(LoggerTest, LogOutputBelowTheThresholdStillEchoes) {
  auto file = std::make_shared<CaptureWriter>();
  Init(file, "warn");
  LogOutput("Shutting down server...");
  EXPECT_EQ(out_->All(), "Shutting down server...");
  EXPECT_TRUE(file->Writes().empty());
}

TEST_F(LoggerTest, AFailedWriteIsReportedAndTheLoggerCarriesOn) {
  auto file = std::make_shared<CaptureWriter>();
  Init(file, "debug");
  file->FailWith("open /var/log/exporter.log: permission denied");
  Infof("lost 1");
  Infof("lost 2");
  EXPECT_EQ(err_->Writes(), (std::vector<std::string>{
                                "Failed to write to log, open /var/log/exporter.log: permission denied\n",
                                "Failed to write to log, open /var/log/exporter.log: permission denied\n",
                            }));
  file->FailWith("");
  Infof("kept");
  // The count of one shows that the two lost entries are not kept and written later.
  ASSERT_EQ(file->Writes().size(), 1u);
  EXPECT_NE(file->Writes()[0].find("kept"), std::string::npos);
}

// The real standard streams, each made a pipe whose reader is gone or a
// closed descriptor: every console, echo and fallback write loses its text
// and the caller carries on (SIGPIPE is ignored, as the service does).
TEST(LoggerStreams, BrokenStandardStreamsLoseOutputOnly) {
  struct sigaction ignore {
  }, oldPipe{};
  // Under the default action, the first write to a pipe without a reader would end the whole test
  // process. Ignoring the signal turns it into an ordinary write error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  // These duplicates are the only way back to the real streams, which the test framework needs for
  // its own output after each round.
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  auto failing = std::make_shared<CaptureWriter>();
  failing->FailWith("write /x/l: no space left on device");
  for (const char* how : {"pipe without reader", "closed descriptor"}) {
    SCOPED_TRACE(how);
    int p[2];
    // Closing the read end and then the spare write end leaves the two standard descriptors as the
    // pipe's only ends.
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    // From here until the streams are restored, numbers 1 and 2 are free, and a newly opened file
    // would take one of them and receive the console output.
    if (std::string(how) == "closed descriptor") {
      ::close(STDOUT_FILENO);
      ::close(STDERR_FILENO);
    }
    ResetForTest();
    Infof("console entry %d", 1);      // the console phase's own write
    LogOutput("echoed %s\n", "text");  // the echo on standard output
    Result<size_t> r = StandardError()->Write("x\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), std::string("write /dev/stderr: ") +
                                    (std::string(how) == "closed descriptor" ? "bad file descriptor" : "broken pipe"));
    SetOutput(failing);
    Errorf("lost entry");  // the fallback line fails too
    ResetForTest();
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
  }
  ::close(savedOut);
  ::close(savedErr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST_F(LoggerTest, CopyToStandardErrorRepeatsTheFileLines) {
  auto file = std::make_shared<CaptureWriter>();
  Init(file, "debug");
  Infof("not copied");
  EXPECT_EQ(err_->All(), "");  // off unless asked for
  SetCopyToStandardError(true);
  Warnf("copied %d", 1);
  LogFields({{"k", std::string("v")}}, Level::Error, "with fields");
  ASSERT_EQ(file->Writes().size(), 3u);
  // Indexes start at 1 because the first entry was logged before copying was on. The copy must
  // equal the file line exactly, caller and time included.
  EXPECT_EQ(err_->Writes(), (std::vector<std::string>{file->Writes()[1], file->Writes()[2]}));
  EXPECT_NE(err_->Writes()[0].find("[WARNING] "), std::string::npos);
  // A failed file write still gets its one report line after the copy.
  file->FailWith("write /x/l: no space left on device");
  Infof("lost in the file");
  // Four writes: the two earlier copies, the copy of the lost entry and its failure report.
  ASSERT_EQ(err_->Writes().size(), 4u);
  EXPECT_NE(err_->Writes()[2].find("lost in the file"), std::string::npos);
  EXPECT_EQ(err_->Writes()[3], "Failed to write to log, write /x/l: no space left on device\n");
  // The console phase writes to standard error once, copy or not.
  ResetForTest();
  SetCopyToStandardError(true);
  Infof("console");
  // The capture survives the reset, so the count goes on from four; a second copy of the console
  // entry would make it six.
  EXPECT_EQ(err_->Writes().size(), 5u);
}

TEST_F(LoggerTest, ALogFileThatCannotBeOpenedGivesOneErrorLinePerEntry) {
  TempDir dir;
  // A regular file in the place of a directory makes each path below it fail, even for a
  // privileged user, which a permission-based setup would not ensure.
  std::ofstream(dir / "blocker") << "";
  const std::string base = dir / "blocker/sub/exporter.log";
  Init(NewFileRotator(base, 10000000, Duration{168 * kHour}), "debug");
  Infof("a");
  Warnf("b");
  const std::string want = "Failed to write to log, stat " + base + ": not a directory\n";
  EXPECT_EQ(err_->Writes(), (std::vector<std::string>{want, want}));
}

TEST_F(LoggerTest, WarnThresholdWithoutWarningsNeverCreatesTheFile) {
  TempDir dir;
  const std::string base = dir / "sub/exporter.log";
  Init(NewFileRotator(base, 10000000, Duration{168 * kHour}), "warn");
  Infof("a");
  Debugf("b");
  // Setting up the rotator creates the folder, but the file itself waits for a first entry that
  // passes the threshold.
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeThroughRotation) {
  TempDir dir;
  const std::string base = dir / "exporter.log";
  constexpr int kThreads = 8, kEach = 300;
  auto entry = [](int t, int i) { Infof("thread=%d seq=%d %s", t, i, std::string(40, 'x')); };
  // The limit lets three or four rotations happen without the oldest copy
  // being dropped: every file holds more than the limit, and all entries fit
  // in four times the limit plus the live file.
  auto sample = std::make_shared<CaptureWriter>();
  Init(sample, "debug");
  entry(0, 0);
  // The sample has one-digit numbers, while the largest entry is "thread=7 seq=299", two
  // characters longer. The 16 spare bytes cover that and small differences elsewhere in the line.
  const int64_t longest = static_cast<int64_t>(sample->All().size()) + 16;
  // The 2400 entries divided by 4 make the limit worth 600 of the longest lines; at 150 bytes a
  // line it would be 90000 bytes.
  Init(NewFileRotator(base, longest * kThreads * kEach / 4, Duration{168 * kHour}), "debug");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &entry] {
      for (int i = 0; i < kEach; ++i) entry(t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(err_->Writes().empty()) << err_->All();

  std::set<std::pair<int, int>> seen;
  int files = 0;
  // Covers the live file and the copies numbered 1 to 4.
  for (int n = 0; n < 5; ++n) {
    std::string p = n == 0 ? base : base + "." + std::to_string(n);
    if (!fs::exists(p)) continue;
    ++files;
    for (const std::string& line : Lines(ReadFile(p))) {
      ASSERT_EQ(line.rfind("[INFO] ", 0), 0u) << line;
      size_t at = line.find("]:  thread=");
      ASSERT_NE(at, std::string::npos) << line;
      int t = -1, i = -1;
      char tail[64] = {};
      // The width of 63 leaves room for the terminating zero in tail. Requiring all three
      // conversions, and then the full run of 40 letters, exposes a line that was cut or mixed
      // with another.
      ASSERT_EQ(std::sscanf(line.c_str() + at, "]:  thread=%d seq=%d %63s", &t, &i, tail), 3) << line;
      EXPECT_EQ(std::string(tail), std::string(40, 'x'));
      EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
    }
  }
  EXPECT_GE(files, 4);
  // Since duplicates were ruled out above, a full count also proves that no entry was lost in a
  // rotation.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(LoggerTest, ConcurrentEntriesAreOneWriteEach) {
  auto w = std::make_shared<CaptureWriter>();
  Init(w, "debug");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogFields({{"t", int64_t{t}}}, Level::Info, "entry ", i);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> writes = w->Writes();
  ASSERT_EQ(writes.size(), 800u);
  for (const auto& s : writes) {
    // Exactly one line per write rules out both merged entries and an empty write, so taking the
    // last character below is valid.
    ASSERT_EQ(Lines(s).size(), 1u) << s;
    EXPECT_EQ(s.back(), '\n');
  }
}

}  // namespace
}  // namespace quill::log
