/*
 * Checks a command-line parser from the words given to the Outcome it returns: whether to exit,
 * with which status, and what text for standard output and standard error. Many tests build a
 * Fixture, which declares one set of options on an App, call Evaluate, and compare the Outcome and
 * the cells where the values were stored. Using a new App for each table row keeps one row's
 * values out of the next. Temporary files supply arguments named by an @ word, and also hold pages
 * and scripts that are run through man and bash. The last tests cover declaration mistakes,
 * program names and the number reader.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/testdata.h"

namespace quill::cli {
namespace {

// The default declared for --config, and so the value the tables expect wherever a row gives no
// config but defaults are stored.
constexpr const char* kDefaultConfig = "/etc/talvo-exporter/quillstat.yaml";

// The exporter's options, declared as its modules declare them.
struct Cells {
  // Borrowed pointers to where the App stores each option's value. Nothing here frees them, and
  // the tests read them while their App is still alive.
  std::string* scrapeUri;
  bool* insecure;
  std::string* config;
  Duration* interval;
  int64_t* size;
  bool* useRatelimit;
};

// The order of declaration shows in the help and in the completion list. The built-in --help still
// comes first there, although HelpFlag is called only after two other options.
Cells declareExporter(App& app) {
  Cells c{};
  c.scrapeUri = app.Flag("scrape_uri", "Scrape URI").Short('s').String();
  c.insecure = app.Flag("insecure", "Ignore server certificate if using https, Default: false.").Bool();
  app.HelpFlag().Short('h');
  c.config = app.Flag("config", "Configuration file").Short('c').Default(kDefaultConfig).String();
  // A default is given as text and read according to the option's kind, so 1s is stored as kSecond
  // and, below, 100 as the integer 100. The help prints the text.
  c.interval = app.Flag("rate_limit_interval", "rate limit interval").Default("1s").Duration();
  c.size = app.Flag("rate_limit_size", "rate limit size").Default("100").Int64();
  c.useRatelimit = app.Flag("use_ratelimit", "use rate limit").Bool();
  return c;
}

// The help as the exporter writes it 98 columns wide (and wider), and 60
// columns wide; the end-to-end tests check the real binary against the same
// files.
const std::string kHelp98 = testsupport::Testdata("help.txt");
const std::string kHelp60 = testsupport::Testdata("help_60.txt");

// The completion list: long forms in declaration order, without letter forms, hidden options or a
// final newline. It is not narrowed to what was typed; the shell script does that.
const char kListed[] =
    "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n--rate_limit_size\n--use_ratelimit";

// The program name is fixed here, so this fits only an App called quillstat; the Declare tests
// spell out their own prefix.
std::string errorLine(const std::string& message) { return "quillstat: error: " + message + ", try --help\n"; }

// An app as the exporter makes it, with a fixed help width.
struct Fixture {
  // Must stay above cells: members are initialised in the order they are declared, and
  // declareExporter needs a finished App.
  App app{"quillstat"};
  Cells cells = declareExporter(app);
  Fixture() {
    // Makes the help from Evaluate equal Help(120), whatever COLUMNS or the terminal says.
    app.SetWidthFunc([](int) { return 120; });
  }
};

// A temporary file that is removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp replaces the X's in place with the unique ending that
    // path_ then keeps.
    char name[] = "/tmp/quill_cli_test_XXXXXX";
    int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    // EXPECT_GE records a failure but carries on, so the write and the close need this check of
    // their own.
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Replaces the content but keeps the path, so a file can be made to name itself or a file
  // created after it. The temporary stream closes at the end of the statement, which puts the
  // content in the file before the caller goes on.
  void Rewrite(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::string path_;
};

constexpr int kNoExit = -1;
// Stands for the whole help text in a table; the checks swap it for Help(120) of the App under
// test.
const std::string kHelpMarker = "<HELP>";

// A row that stops after err expects nothing on standard output.
struct ParseCase {
  std::vector<std::string> words;
  int status;            // kNoExit when the parse lets the program go on
  std::string err;       // standard error; kHelpMarker for the help
  std::string out = {};  // standard output; kHelpMarker for the help
};

// Runs one row on an App of its own. The status is compared only when an exit is expected; a row
// with kNoExit leaves it unchecked. For {"--help"}, 0, kHelpMarker the outcome must be an exit
// with status 0, the help on standard error and nothing on standard output.
void checkOutcome(const ParseCase& c) {
  Fixture f;
  Outcome o = f.app.Evaluate(c.words);
  std::string help = f.app.Help(120);
  EXPECT_EQ(o.exit, c.status != kNoExit);
  if (c.status != kNoExit) {
    EXPECT_EQ(o.status, c.status);
  }
  EXPECT_EQ(o.err, c.err == kHelpMarker ? help : c.err);
  EXPECT_EQ(o.out, c.out == kHelpMarker ? help : c.out);
}

// The brackets keep word limits and empty words visible in a failure message: --config followed by
// an empty word shows as [--config][].
std::string joinWords(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += "[" + x + "]";
  return s;
}

// The rows show two stages. Words are read first, and an unknown option, a missing value or a
// stray word is an error even next to --help. Values are stored after that, in the order given,
// and there a repeated option or an unreadable value is reported. So --config=a --config=b foo
// complains about foo, while --config=a --config=b --rate_limit_size=x complains about the repeat.
TEST(Parse, BadCommandLines) {
  // A separate word that starts with a dash is not taken as a value, so --rate_limit_size -5 fails
  // and a negative number has to be joined with an equals sign. Letters behind one dash are read
  // one by one: -hc passes h and then lacks a value for c, and -h= trips over the equals sign as
  // if it were a letter. A letter of two bytes is reported whole. Switches take no value, so
  // --insecure=true leaves true behind as a stray word.
  const ParseCase cases[] = {
      {{"--bogus"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"--help", "--bogus"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"--bogus", "--help"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"-h", "--bogus=1"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"--no-config"}, 1, errorLine("unknown long flag '--no-config'")},
      {{"--no-config=x"}, 1, errorLine("unknown long flag '--no-config'")},
      {{"--no-rate_limit_size"}, 1, errorLine("unknown long flag '--no-rate_limit_size'")},
      {{"--=x"}, 1, errorLine("unknown long flag '--'")},
      {{"---config"}, 1, errorLine("unknown long flag '---config'")},
      {{"--Config=x"}, 1, errorLine("unknown long flag '--Config'")},
      {{"-x"}, 1, errorLine("unknown short flag '-x'")},
      {{"-"}, 1, errorLine("unknown short flag '-'")},
      {{"-hx"}, 1, errorLine("unknown short flag '-x'")},
      {{"-h="}, 1, errorLine("unknown short flag '-='")},
      {{"-\xC3\xA9"}, 1, errorLine("unknown short flag '-\xC3\xA9'")},
      {{"--config"}, 1, errorLine("expected argument for flag '--config'")},
      {{"-c"}, 1, errorLine("expected argument for flag '-c'")},
      {{"-hc"}, 1, errorLine("expected argument for flag '-c'")},
      {{"--config", "--insecure"}, 1, errorLine("expected argument for flag '--config'")},
      {{"-c", "-"}, 1, errorLine("expected argument for flag '-c'")},
      {{"--config", "--"}, 1, errorLine("expected argument for flag '--config'")},
      {{"--rate_limit_size", "-5"}, 1, errorLine("expected argument for flag '--rate_limit_size'")},
      {{"foo"}, 1, errorLine("unexpected foo")},
      {{"--insecure", "foo", "--bogus"}, 1, errorLine("unexpected foo")},
      {{""}, 1, errorLine("unexpected ")},
      {{"--insecure=true"}, 1, errorLine("unexpected true")},
      {{"--insecure=false"}, 1, errorLine("unexpected false")},
      {{"--insecure="}, 1, errorLine("unexpected ")},
      {{"--no-insecure=x"}, 1, errorLine("unexpected x")},
      {{"--help=1"}, 1, errorLine("unexpected 1")},
      {{"--", "foo"}, 1, errorLine("unexpected foo")},
      {{"--", "--help"}, 1, errorLine("unexpected --help")},
      {{"--", "@/nonexistent/args"}, 1, errorLine("unexpected @/nonexistent/args")},
      {{"--", "--"}, 1, errorLine("unexpected --")},
      {{"--config", "a", "--config", "b"}, 1, errorLine("flag 'config' cannot be repeated")},
      {{"-c", "a", "--config=b"}, 1, errorLine("flag 'config' cannot be repeated")},
      {{"--insecure", "--insecure"}, 1, errorLine("flag 'insecure' cannot be repeated")},
      {{"--insecure", "--no-insecure"}, 1, errorLine("flag 'insecure' cannot be repeated")},
      {{"--no-use_ratelimit", "--use_ratelimit"}, 1, errorLine("flag 'use_ratelimit' cannot be repeated")},
      {{"--rate_limit_size=abc"}, 1, errorLine("strconv.ParseFloat: parsing \"abc\": invalid syntax")},
      {{"--rate_limit_size="}, 1, errorLine("strconv.ParseFloat: parsing \"\": invalid syntax")},
      {{"--rate_limit_size=1e400"}, 1, errorLine("strconv.ParseFloat: parsing \"1e400\": value out of range")},
      {{"--rate_limit_interval=90"}, 1, errorLine("time: missing unit in duration \"90\"")},
      {{"--rate_limit_interval=x"}, 1, errorLine("time: invalid duration \"x\"")},
      {{"--rate_limit_interval=7d"}, 1, errorLine("time: unknown unit \"d\" in duration \"7d\"")},
      // The first value error is the one reported.
      {{"--rate_limit_size=x", "--rate_limit_interval=y"},
       1,
       errorLine("strconv.ParseFloat: parsing \"x\": invalid syntax")},
      {{"--config=a", "--config=b", "--rate_limit_size=x"}, 1, errorLine("flag 'config' cannot be repeated")},
      // A bad word is reported before a value error.
      {{"--rate_limit_size=x", "--bogus"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"--config=a", "--config=b", "foo"}, 1, errorLine("unexpected foo")},
      {{"@"}, 1, errorLine("expected @ file to expand arguments from")},
      {{"--config", "@"}, 1, errorLine("expected @ file to expand arguments from")},
      {{"@/nonexistent/args"},
       1,
       errorLine("failed to open arguments file \"/nonexistent/args\": open /nonexistent/args: no such file or "
                 "directory")},
      {{"@/"}, 1, errorLine("failed to read arguments from \"/\": read /: is a directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joinWords(c.words));
    checkOutcome(c);
  }
}

// Help asked for with --help or -h goes to standard error, with --help-long to standard output,
// and both win over a value that cannot be read. Position matters for a bad word: --bogus before
// --help-long is an error, after it is ignored. A second --help is no repeat error, and a later
// --no-help does not take the first one back.
TEST(Parse, HelpAndHiddenOutputs) {
  // In the --completion-bash rows the last words decide. An unfinished or unknown long option such
  // as --ins or --bogus brings the full list, while a complete one such as --insecure, or a plain
  // foo, brings nothing. The word before the last counts too: --conf x still lists, but --bogus
  // foo x has moved on too far. A --help-long given earlier does not stop the completion.
  const ParseCase cases[] = {
      {{"--help"}, 0, kHelpMarker},
      {{"-h"}, 0, kHelpMarker},
      {{"-hs", "x"}, 0, kHelpMarker},
      {{"-sh"}, kNoExit, ""},  // -s takes "h" as its value
      {{"--rate_limit_size=x", "--help"}, 0, kHelpMarker},
      {{"--help", "--rate_limit_interval=90"}, 0, kHelpMarker},
      {{"--help", "--help"}, 0, kHelpMarker},
      {{"--help", "--no-help"}, 0, kHelpMarker},
      {{"--no-help"}, kNoExit, ""},
      {{"--help-long"}, 0, "", kHelpMarker},
      {{"--help-long", "--bogus"}, 0, "", kHelpMarker},
      {{"--help-long", "--help"}, 0, "", kHelpMarker},
      {{"--help", "--help-long"}, 0, "", kHelpMarker},
      {{"--help-long", "--help-long"}, 0, "", kHelpMarker},
      {{"--rate_limit_size=x", "--help-long"}, 0, "", kHelpMarker},
      {{"--bogus", "--help-long"}, 1, errorLine("unknown long flag '--bogus'")},
      {{"--no-help-long"}, kNoExit, ""},
      {{"--completion-bash"}, 0, ""},
      {{"--completion-bash", "--"}, 0, "", kListed},
      {{"--completion-bash", "--ins"}, 0, "", kListed},
      {{"--completion-bash", "--bogus"}, 0, "", kListed},
      {{"--completion-bash", "--bogus", "foo", "x"}, 0, ""},
      {{"--completion-bash", "--conf", "x"}, 0, "", kListed},
      {{"--completion-bash", "--insecure"}, 0, ""},
      {{"--completion-bash", "--help-man"}, 0, ""},
      {{"--completion-bash", "--config", ""}, 0, ""},
      {{"--completion-bash", "-c", "--"}, 0, "", kListed},
      {{"--completion-bash", "foo"}, 0, ""},
      {{"--completion-bash", "--help-long"}, 0, ""},
      {{"--help-long", "--completion-bash", "--"}, 0, "", kListed},
      {{"--completion-bash", "--config", "--"}, 0, "", kListed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joinWords(c.words));
    checkOutcome(c);
  }
}

// The expected texts come from the same App's own methods, so this checks only which option leads
// to which text; the ManPage and Completion tests look at the content. The --bogus behind
// --help-man also shows that a bad word after a hidden option is ignored.
TEST(Parse, OtherHiddenOutputs) {
  Fixture f;
  Outcome man = f.app.Evaluate(std::vector<std::string>{"--help-man", "--bogus"});
  EXPECT_TRUE(man.exit);
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.out, f.app.ManPage());
  EXPECT_EQ(man.err, "");

  Outcome bash = f.app.Evaluate(std::vector<std::string>{"--completion-script-bash"});
  EXPECT_TRUE(bash.exit);
  EXPECT_EQ(bash.status, 0);
  EXPECT_EQ(bash.out, f.app.BashCompletionScript());

  Outcome zsh = f.app.Evaluate(std::vector<std::string>{"--completion-script-zsh"});
  EXPECT_TRUE(zsh.exit);
  EXPECT_EQ(zsh.status, 0);
  EXPECT_EQ(zsh.out, f.app.ZshCompletionScript());

  // The first hidden option given decides.
  Outcome first = f.app.Evaluate(std::vector<std::string>{"--help-man", "--help-long"});
  EXPECT_EQ(first.out, f.app.ManPage());
}

// The field defaults equal the declared option defaults, so a row lists fields only up to the last
// one that differs. Rows are filled by position: to expect a size of 2, a row must first repeat
// the config and the interval.
struct CellCase {
  std::vector<std::string> words;
  std::string config = kDefaultConfig;
  int64_t intervalNs = kSecond;
  int64_t size = 100;
  bool useRatelimit = false;
  std::string scrapeUri = "";
  bool insecure = false;
};

TEST(Parse, Values) {
  // An equals sign ends the name only after a long option, and only the first one counts:
  // --config=a=b stores a=b, while -c=/tmp/x.yaml keeps the sign in the value. A letter that takes
  // a value swallows the rest of its word, so -sh sets the URI to h and asks for no help. A joined
  // value may start with a dash. Sizes are cut towards zero, 2.9 to 2 and -2.9 to -2, and 1e30 is
  // held at the largest int64_t.
  const CellCase cases[] = {
      {{}},
      {{"--"}},
      {{"-c/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"-c", "/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"--config=/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"--config", "/tmp/x.yaml"}, "/tmp/x.yaml"},
      {{"-c=/tmp/x.yaml"}, "=/tmp/x.yaml"},
      {{"--config="}, ""},
      {{"--config", ""}, ""},
      {{"--config=a=b"}, "a=b"},
      {{"--config=-x"}, "-x"},
      {{"-c-x"}, "-x"},
      {{"--rate_limit_size=2.9"}, kDefaultConfig, kSecond, 2},
      {{"--rate_limit_size=-2.9"}, kDefaultConfig, kSecond, -2},
      {{"--rate_limit_size=1e2"}, kDefaultConfig, kSecond, 100},
      {{"--rate_limit_size", "7"}, kDefaultConfig, kSecond, 7},
      {{"--rate_limit_size=+7"}, kDefaultConfig, kSecond, 7},
      {{"--rate_limit_size=0"}, kDefaultConfig, kSecond, 0},
      {{"--rate_limit_size=1e30"}, kDefaultConfig, kSecond, std::numeric_limits<int64_t>::max()},
      {{"--rate_limit_size=-1e30"}, kDefaultConfig, kSecond, std::numeric_limits<int64_t>::min()},
      {{"--rate_limit_size=1e-400"}, kDefaultConfig, kSecond, 0},
      {{"--rate_limit_interval=0"}, kDefaultConfig, 0},
      {{"--rate_limit_interval=1m30s"}, kDefaultConfig, 90 * kSecond},
      {{"--rate_limit_interval=-1.5s"}, kDefaultConfig, -1500 * kMillisecond},
      {{"--rate_limit_interval", "500ms"}, kDefaultConfig, 500 * kMillisecond},
      {{"--use_ratelimit"}, kDefaultConfig, kSecond, 100, true},
      {{"--no-use_ratelimit"}, kDefaultConfig, kSecond, 100, false},
      {{"-s", "http://x"}, kDefaultConfig, kSecond, 100, false, "http://x"},
      {{"-shttp://x"}, kDefaultConfig, kSecond, 100, false, "http://x"},
      {{"--scrape_uri="}, kDefaultConfig, kSecond, 100, false, ""},
      {{"-sh"}, kDefaultConfig, kSecond, 100, false, "h"},
      {{"--insecure"}, kDefaultConfig, kSecond, 100, false, "", true},
      {{"--no-insecure"}, kDefaultConfig, kSecond, 100, false, "", false},
      {{"--insecure", "--use_ratelimit", "-c", "b", "--rate_limit_size=3", "--rate_limit_interval=2s", "-s", "u"},
       "b",
       2 * kSecond,
       3,
       true,
       "u",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joinWords(c.words));
    Fixture f;
    Outcome o = f.app.Evaluate(c.words);
    EXPECT_FALSE(o.exit) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(*f.cells.config, c.config);
    EXPECT_EQ(f.cells.interval->ns, c.intervalNs);
    EXPECT_EQ(*f.cells.size, c.size);
    EXPECT_EQ(*f.cells.useRatelimit, c.useRatelimit);
    EXPECT_EQ(*f.cells.scrapeUri, c.scrapeUri);
    EXPECT_EQ(*f.cells.insecure, c.insecure);
  }
}

// Here h is a switch and s takes the next word. The run ends with the help before defaults are
// stored; otherwise the cells would read kDefaultConfig, 100 and kSecond.
TEST(Parse, HelpLeavesDefaultsUnwritten) {
  Fixture f;
  Outcome o = f.app.Evaluate(std::vector<std::string>{"-hs", "x"});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(*f.cells.config, "");
  EXPECT_EQ(*f.cells.size, 0);
  EXPECT_EQ(f.cells.interval->ns, 0);
  EXPECT_EQ(*f.cells.scrapeUri, "x");  // given values are still stored
}

// Unlike help, a bad word does not keep the defaults out: size reads 100 although the run failed.
// The two options before --bogus are stored, and the one after it is not.
TEST(Parse, WhatWasReadBeforeABadWordCounts) {
  Fixture f;
  Outcome o = f.app.Evaluate(std::vector<std::string>{"--config=a", "--insecure", "--bogus", "--use_ratelimit"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(*f.cells.config, "a");
  EXPECT_TRUE(*f.cells.insecure);
  EXPECT_FALSE(*f.cells.useRatelimit);
  EXPECT_EQ(*f.cells.size, 100);
}

TEST(Parse, StoringStopsAtTheFirstValueError) {
  Fixture f;
  // All three words are well formed, so the failure comes while storing: config goes in, x cannot
  // be read as a number, and the switch behind it is not reached.
  Outcome o = f.app.Evaluate(std::vector<std::string>{"--config=a", "--rate_limit_size=x", "--use_ratelimit"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(*f.cells.config, "a");
  EXPECT_FALSE(*f.cells.useRatelimit);
}

TEST(Parse, FinalChecksRunOnlyWhenTheProgramGoesOn) {
  Fixture f;
  std::vector<std::string> seen;
  f.app.AddFinalCheck([&] { seen.push_back("first:" + *f.cells.config); });
  f.app.AddFinalCheck([&] { seen.push_back("second"); });
  // Five ways to end early: help, a bad word, a value error, the long help and completion. One App
  // serves them all, since a check that ran in any of them would leave an entry in seen.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"--bogus"}, {"--rate_limit_size=x"}, {"--help-long"}, {"--completion-bash"}}) {
    (void)f.app.Evaluate(words);
  }
  EXPECT_TRUE(seen.empty());
  Fixture g;
  g.app.AddFinalCheck([&] { seen.push_back("first:" + *g.cells.config); });
  g.app.AddFinalCheck([&] { seen.push_back("second"); });
  Outcome o = g.app.Evaluate(std::vector<std::string>{"-c", "x"});
  EXPECT_FALSE(o.exit);
  // The entry first:x shows that the value was stored before the checks ran, and the order of the
  // two entries shows that checks run as they were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:x", "second"}));
}

// ---- "@" files ----

TEST(ArgsFile, Expansion) {
  // Holds a single switch, for the rows whose file names another file. It has to outlive the loop,
  // as its destructor removes the file.
  TempFile inner("--use_ratelimit\n");
  struct Case {
    std::string content;
    std::vector<std::string> before, after;  // words around "@file"
    std::string config = kDefaultConfig;
    bool useRatelimit = false;
    std::string err = "";
  };
  // Each line of a file is one word, and spaces do not split it: --config=a b stores "a b", and
  // leading spaces turn --use_ratelimit into a stray word. A line that starts with # is dropped,
  // but one with a space before the # is kept. An empty line is an empty word, while an empty file
  // adds no word at all. A carriage return at the end of a line is removed, and the last line
  // needs no newline.
  const Case cases[] = {
      {"--config\n/tmp/a.yaml\n", {}, {}, "/tmp/a.yaml"},
      {"--config\n/tmp/a.yaml", {}, {}, "/tmp/a.yaml"},
      {"--config\r\n/tmp/a.yaml\r\n", {}, {}, "/tmp/a.yaml"},
      {"--config\r\n/tmp/a.yaml\r", {}, {}, "/tmp/a.yaml"},
      {"# a comment\n--config\n#/not/this\n/x\n", {}, {}, "/x"},
      {" #kept\n", {"--config"}, {}, " #kept"},
      {"--config\n\n", {}, {}, ""},
      {"\n", {}, {}, kDefaultConfig, false, errorLine("unexpected ")},
      {"", {}, {}},
      {"#only a comment", {}, {}},
      {"--config=a b\n", {}, {}, "a b"},
      {"  --use_ratelimit\n", {}, {}, kDefaultConfig, false, errorLine("unexpected   --use_ratelimit")},
      {"@" + inner.path() + "\n", {}, {}, kDefaultConfig, true},
      {"-c\n@" + inner.path() + "\n", {}, {}, kDefaultConfig, false, errorLine("expected argument for flag '-c'")},
      {"--config\n", {}, {"/y"}, "/y"},
      {"/from/file\n--use_ratelimit\n", {"--config"}, {}, "/from/file", true},
      {"/from/file\n", {"-c"}, {}, "/from/file"},
      {"", {"--config"}, {"/after"}, "/after"},
      {"-x\n", {"--config"}, {}, kDefaultConfig, false, errorLine("expected argument for flag '--config'")},
      {"--\n@nothing\n", {}, {}, kDefaultConfig, false, errorLine("unexpected @nothing")},
      {"--\n", {}, {"@nothing"}, kDefaultConfig, false, errorLine("unexpected @nothing")},
      {"-h\n", {}, {}, "", false, kHelpMarker},
      {"--completion-bash\n--\n", {}, {}, kDefaultConfig, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempFile file(c.content);
    // The file's words take the place of the @ word, so an option and its value may lie on either
    // side of the file's edge. With --config before it, a file of /from/file and --use_ratelimit
    // gives the value and then a switch; an empty file lets --config take the word that follows.
    // After a -- an @ word is plain text, wherever the -- came from.
    std::vector<std::string> words = c.before;
    words.push_back("@" + file.path());
    words.insert(words.end(), c.after.begin(), c.after.end());
    Fixture f;
    Outcome o = f.app.Evaluate(words);
    EXPECT_EQ(o.err, c.err == kHelpMarker ? f.app.Help(120) : c.err);
    // The -h row expects an empty config because help ends the run before defaults are stored; the
    // --completion-bash row expects the default.
    EXPECT_EQ(*f.cells.config, c.config);
    EXPECT_EQ(*f.cells.useRatelimit, c.useRatelimit);
  }
}

TEST(ArgsFile, NotExpandedAsAnAttachedValue) {
  TempFile file("/from/file\n");
  // Only a word that itself begins with @ names a file. Here the @ follows an equals sign or a
  // letter, so it is stored as part of the value.
  for (const std::string& w : {"--config=@" + file.path(), "-c@" + file.path()}) {
    SCOPED_TRACE(w);
    Fixture f;
    Outcome o = f.app.Evaluate(std::vector<std::string>{w});
    EXPECT_FALSE(o.exit) << o.err;
    EXPECT_EQ(*f.cells.config, "@" + file.path());
  }
}

TEST(ArgsFile, CompletionLooksAtTheWordsAsGiven) {
  // As the last word, the -- in this file would bring the full list. Empty output shows that
  // completion saw the @ word and not the file's content.
  TempFile file("--\n");
  Fixture f;
  Outcome o = f.app.Evaluate(std::vector<std::string>{"--completion-bash", "@" + file.path()});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
}

TEST(ArgsFile, LineLengthLimit) {
  // The limit applies to a line without its ending: 65535 bytes pass even when \r\n follows, and
  // 65536 fail with or without a newline. It is counted per line, so a short line before the long
  // one changes nothing.
  const std::string longest(65535, 'a');
  const std::string tooLong(65536, 'a');
  struct Case {
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {longest + "\n", true},
      {longest, true},
      {longest + "\r\n", true},
      {"x\n" + longest + "\r\nz", true},
      {tooLong + "\n", false},
      {tooLong, false},
      {tooLong + "\r\n", false},
      {"x\n" + tooLong + "a\n", false},
      {std::string(200000, 'b'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    TempFile file(c.content);
    Fixture f;
    Outcome o = f.app.Evaluate(std::vector<std::string>{"--config", "@" + file.path()});
    if (c.ok) {
      // Not a check for success, because the row that starts with x has further lines that become
      // stray words after --config took the first. Only a failure to read the file is ruled out.
      EXPECT_EQ(o.err.find("failed to read"), std::string::npos) << o.err;
      // Without a line ending find_first_of gives npos, and substr then returns the whole content.
      std::string first = c.content.substr(0, c.content.find_first_of("\r\n"));
      EXPECT_EQ(*f.cells.config, first);
    } else {
      EXPECT_EQ(o.err,
                errorLine("failed to read arguments from \"" + file.path() + "\": bufio.Scanner: token too long"));
      EXPECT_EQ(o.status, 1);
    }
  }
}

TEST(ArgsFile, SelfReferenceEndsWithAnError) {
  // Created empty, since the path it must name is not known until the file exists.
  TempFile self("");
  self.Rewrite("--insecure\n@" + self.path() + "\n");
  Fixture f;
  Outcome o = f.app.Evaluate(std::vector<std::string>{"@" + self.path()});
  EXPECT_TRUE(o.exit);
  EXPECT_EQ(o.status, 1);
  // The switch is read once before the nesting limit is reached; the limit
  // is reported, not the repeat.
  EXPECT_EQ(o.err, errorLine("failed to read arguments from \"" + self.path() +
                             "\": arguments files nested more than 32 deep"));

  // Two files naming each other.
  TempFile a(""), b("");
  a.Rewrite("@" + b.path() + "\n");
  b.Rewrite("@" + a.path() + "\n");
  Outcome o2 = f.app.Evaluate(std::vector<std::string>{"@" + a.path()});
  EXPECT_EQ(o2.status, 1);
  // Only part of the message is compared, which leaves open which of the two files it names.
  EXPECT_NE(o2.err.find("nested more than 32 deep"), std::string::npos) << o2.err;
}

TEST(ArgsFile, DeepButFiniteNestingWorks) {
  // Held by pointer so that a growing vector moves the pointers and not the TempFiles, whose
  // destructor would unlink files still in use.
  std::vector<std::unique_ptr<TempFile>> files;
  files.push_back(std::make_unique<TempFile>("--use_ratelimit\n"));
  // Adds kMaxArgsFileDepth - 1 files, each naming the one before, so together with the first the
  // chain is exactly as long as allowed. The switch in the innermost file must still arrive.
  for (int i = 1; i < kMaxArgsFileDepth; ++i) {
    files.push_back(std::make_unique<TempFile>("@" + files.back()->path() + "\n"));
  }
  Fixture f;
  Outcome o = f.app.Evaluate(std::vector<std::string>{"@" + files.back()->path()});
  EXPECT_FALSE(o.exit) << o.err;
  EXPECT_TRUE(*f.cells.useRatelimit);

  // One more file takes the chain past the limit.
  files.push_back(std::make_unique<TempFile>("@" + files.back()->path() + "\n"));
  Fixture g;
  Outcome o2 = g.app.Evaluate(std::vector<std::string>{"@" + files.back()->path()});
  EXPECT_EQ(o2.status, 1);
}

// ---- Help ----

TEST(Help, WideOutput) {
  Fixture f;
  EXPECT_EQ(f.app.Help(98), kHelp98);
  EXPECT_EQ(f.app.Help(300), kHelp98);
  // One column less and the longest help text wraps.
  EXPECT_NE(f.app.Help(97), kHelp98);
}

TEST(Help, Wraps) {
  Fixture f;
  EXPECT_EQ(f.app.Help(60), kHelp60);
  for (int width : {40, 50, 60, 70, 97}) {
    SCOPED_TRACE(width);
    std::string h = f.app.Help(width);
    size_t start = 0;
    while (start < h.size()) {
      // The loop relies on the help ending with a newline. Without one, find would give npos, end
      // + 1 would wrap round to 0 and the scan would start again from the top.
      size_t end = h.find('\n', start);
      std::string line = h.substr(start, end - start);
      start = end + 1;
      if (line.find("--config=") != std::string::npos) continue;  // printed whole
      // Only a word longer than the room may pass the width, alone.
      if (line.size() > static_cast<size_t>(width)) {
        // Help text starts at column 32, so a space found from there on means a second word that
        // belonged on the next line.
        EXPECT_EQ(line.find(' ', 32), std::string::npos) << line;
      }
      if (line.size() > 32 && line.substr(0, 32) == std::string(32, ' ')) {
        // A line that opens with 32 spaces continues the text above it; the space at the break
        // must be dropped, not carried over.
        EXPECT_NE(line[32], ' ') << line;
      }
    }
  }
  // A room too small for a word still ends; one word per line.
  const std::string narrow = f.app.Help(0);
  EXPECT_NE(narrow.find("  -h, --help                    Show\n"
                        "                                context-sensitive\n"),
            std::string::npos)
      << narrow;
}

TEST(Help, WidthFromColumns) {
  const char* saved = std::getenv("COLUMNS");
  // Copied at once, because setenv may overwrite or invalidate the text that getenv points to.
  std::string savedValue = saved ? saved : "";
  // Made without Fixture, whose fixed width of 120 would hide the effect of COLUMNS.
  App app("quillstat");
  declareExporter(app);
  ::setenv("COLUMNS", "60", 1);
  Outcome o = app.Evaluate(std::vector<std::string>{"--help"});
  EXPECT_EQ(o.err, kHelp60);
  EXPECT_EQ(o.out, "");
  Outcome l = app.Evaluate(std::vector<std::string>{"--help-long"});
  EXPECT_EQ(l.out, kHelp60);
  EXPECT_EQ(l.err, "");

  // A pipe has no window size to ask for, so the width can come only from COLUMNS or from the
  // fallback of 80.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(OutputWidth(fds[1]), 60);
  ::setenv("COLUMNS", "+75", 1);
  EXPECT_EQ(OutputWidth(fds[1]), 75);
  // Empty text, trailing letters, a negative number and one too large to hold all fall back to 80,
  // whereas +75 above was accepted.
  for (const char* v : {"", "abc", "60x", "-5", "99999999999999999999"}) {
    SCOPED_TRACE(v);
    ::setenv("COLUMNS", v, 1);
    EXPECT_EQ(OutputWidth(fds[1]), 80);  // not a terminal
  }
  ::unsetenv("COLUMNS");
  EXPECT_EQ(OutputWidth(fds[1]), 80);
  ::close(fds[0]);
  ::close(fds[1]);
  // If COLUMNS was not set at the start, the unsetenv above has already put things back.
  if (saved) ::setenv("COLUMNS", savedValue.c_str(), 1);
}

TEST(Help, OnlyBuiltIns) {
  App app("prog");
  EXPECT_EQ(app.Help(200),
            "usage: prog [<flags>]\n\nFlags:\n"
            "  --help  Show context-sensitive help (also try --help-long and --help-man).\n\n");
  // The letter form attached later keeps the option's place.
  app.Flag("zeta", "last").Int64();
  app.HelpFlag().Short('h');
  EXPECT_EQ(app.Help(200),
            "usage: prog [<flags>]\n\nFlags:\n"
            "  -h, --help       Show context-sensitive help (also try --help-long and --help-man).\n"
            "      --zeta=ZETA  last\n\n");
}

TEST(Help, Placeholders) {
  App app("p");
  // A text default is shown in quotes with its quotes and newline escaped, while numbers and
  // durations appear as written. A switch shows no value even when its default is true, and a
  // hidden option is left out.
  app.Flag("text", "t").Default("a \"b\"\n").String();
  app.Flag("num", "n").Default("-3").Int64();
  app.Flag("dur", "d").Default("1m").Duration();
  app.Flag("bare", "b").Duration();
  app.Flag("on", "o").Default("true").Bool();
  app.Flag("secret", "s").Hidden().String();
  EXPECT_EQ(app.Help(200),
            "usage: p [<flags>]\n\nFlags:\n"
            "  --help              Show context-sensitive help (also try --help-long and --help-man).\n"
            "  --text=\"a \\\"b\\\"\\n\"  t\n"
            "  --num=-3            n\n"
            "  --dur=1m            d\n"
            "  --bare=BARE         b\n"
            "  --on                o\n\n");
}

TEST(ManPage, Sections) {
  Fixture f;
  const std::string man = f.app.ManPage();
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(man.rfind(".TH quillstat 1 \"\" \"\"\n", 0), 0u) << man;
  for (const char* part :
       {".SH \"NAME\"\nquillstat\n", ".SH \"SYNOPSIS\"\n", "\\fBquillstat [<flags>]\\fR\n",
        ".SH \"DESCRIPTION\"\n.SH \"OPTIONS\"\n",
        ".TP\n\\fB-h, --help\\fR\nShow context-sensitive help (also try --help-long and --help-man).\n",
        ".TP\n\\fB-s, --scrape_uri=SCRAPE_URI\\fR\nScrape URI\n", ".TP\n\\fB--insecure\\fR\n",
        ".TP\n\\fB-c, --config=\"/etc/talvo-exporter/quillstat.yaml\"\\fR\nConfiguration file\n",
        ".TP\n\\fB--rate_limit_interval=1s\\fR\nrate limit interval\n",
        ".TP\n\\fB--use_ratelimit\\fR\nuse rate limit\n"}) {
    EXPECT_NE(man.find(part), std::string::npos) << part;
  }
  // The help text of --help itself mentions --help-long, so the search includes the \fR that
  // closes an option's heading.
  EXPECT_EQ(man.find("help-long\\fR"), std::string::npos);
  EXPECT_EQ(man.find("completion"), std::string::npos);
}

TEST(ManPage, RendersWithMan) {
  if (::system("man --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
  Fixture f;
  TempFile page(f.app.ManPage());
  // The fixed width and the C locale keep the page independent of the user's settings. 2>&1 brings
  // warnings into the text, where the last check looks for them.
  std::string cmd = "MANWIDTH=100 LC_ALL=C man -l " + page.path() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose waits for the command and returns its status; the pipe was read to its end first, so
  // man cannot block on a full one.
  EXPECT_EQ(::pclose(p), 0) << text;
  for (const char* part : {"NAME", "quillstat", "SYNOPSIS", "OPTIONS", "Configuration file", "use rate limit"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

TEST(Completion, Scripts) {
  Fixture f;
  const std::string bash = f.app.BashCompletionScript();
  EXPECT_NE(bash.find("_quillstat_bash_autocomplete() {\n"), std::string::npos) << bash;
  EXPECT_NE(bash.find("--completion-bash"), std::string::npos);
  EXPECT_NE(bash.find("complete -F _quillstat_bash_autocomplete -o default 'quillstat'\n"), std::string::npos);
  const std::string zsh = f.app.ZshCompletionScript();
  EXPECT_EQ(zsh.rfind("#compdef quillstat\n", 0), 0u);
  EXPECT_NE(zsh.find("bashcompinit"), std::string::npos);
  // The zsh script contains the bash script whole, so a change to the bash text shows up in both.
  EXPECT_NE(zsh.find(bash), std::string::npos);
}

TEST(Completion, BashScriptRuns) {
  if (::system("bash --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "bash is not installed";
  // A stand-in program that answers as --completion-bash would.
  Fixture f;
  // Prints the full list whatever it is asked. It is started by its path, and mkstemp creates
  // files without execute permission, hence the chmod.
  TempFile prog("#!/bin/sh\nprintf '%s' '" + std::string(kListed) + "'\n");
  ::chmod(prog.path().c_str(), 0755);
  // Sets by hand what bash provides on a completion: the words typed, with the program as word 0,
  // and the index of the word being completed. It then calls the function and prints the replies
  // one per line.
  TempFile script(f.app.BashCompletionScript() + "COMP_WORDS=(" + prog.path() +
                  " --ins); COMP_CWORD=1; _quillstat_bash_autocomplete\n"
                  "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  std::string cmd = "bash " + script.path();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  // The program offered seven options; the script kept the one that starts with --ins.
  EXPECT_EQ(text, "--insecure\n");
}

// ---- Declarations, the program name, the integer reader ----

TEST(Declare, MistakesAreReported) {
  // Declaring the same name twice does not fail on the spot. The mistake comes out of Evaluate as
  // an ordinary error, even with no words given.
  App dupLong("p");
  dupLong.Flag("a", "").Bool();
  dupLong.Flag("a", "").Bool();
  EXPECT_EQ(dupLong.Evaluate({}).err, "p: error: duplicate long flag --a, try --help\n");

  App dupShort("p");
  dupShort.Flag("a", "").Short('x').Bool();
  dupShort.Flag("b", "").Short('x').Bool();
  EXPECT_EQ(dupShort.Evaluate({}).status, 1);

  App noKind("p");
  // No String, Bool or similar call follows, so the option has nowhere to put a value.
  noKind.Flag("a", "");
  EXPECT_EQ(noKind.Evaluate({}).err, "p: error: flag 'a' has no value kind, try --help\n");
}

TEST(Declare, CallerOwnedCells) {
  App app("p");
  std::string text = "old";
  int64_t n = 5;
  bool b = true;
  Duration d{7};
  // The Var forms write into the caller's variables, which must live as long as the App may store
  // to them. Declaring already clears them: old becomes empty and true becomes false before
  // Evaluate runs.
  app.Flag("t", "").StringVar(&text);
  app.Flag("n", "").Default("3").Int64Var(&n);
  app.Flag("b", "").BoolVar(&b);
  app.Flag("d", "").DurationVar(&d);
  EXPECT_EQ(text, "");  // declared cells start empty
  EXPECT_FALSE(b);
  Outcome o = app.Evaluate(std::vector<std::string>{"--t", "x", "--b", "--d=2s"});
  EXPECT_FALSE(o.exit) << o.err;
  EXPECT_EQ(text, "x");
  // Neither the 5 set above nor zero: --n was not given, so its default was stored.
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(b);
  EXPECT_EQ(d.ns, 2 * kSecond);
  EXPECT_EQ(app.GetFlag("n")->DefaultText(), "3");
  EXPECT_EQ(app.GetFlag("nope"), nullptr);
}

TEST(ProgramName, LastElement) {
  // Trailing slashes do not count, so a/b/ gives b. A path of slashes alone gives one slash, and
  // an empty one gives a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"quillstat", "quillstat"},
      {"/usr/bin/quillstat", "quillstat"},
      {"./build/quillstat", "quillstat"},
      {"a/b/", "b"},
      {"/", "/"},
      {"", "."},
      {"//", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ProgramName(in), want);
  }
}

// Parses main's arguments as a program does: ends with the outcome's status
// when it says so, else goes on.
void parseAsMain(App& app, int argc, const char* const* argv) {
  const Outcome o = app.Parse(argc, argv);
  if (o.exit) std::exit(o.status);
}

TEST(ParseAndExit, WritesAndSaysToEnd) {
  Fixture f;
  const char* argv[] = {"/opt/x/quillstat", "--bogus"};
  // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
  // error. What the child stores in f is lost, so the last Parse below starts from an App that has
  // read nothing.
  EXPECT_EXIT(parseAsMain(f.app, 2, argv), ::testing::ExitedWithCode(1),
              "^quillstat: error: unknown long flag '--bogus', try --help\n$");
  const char* help[] = {"./other-name", "-h"};
  // The name in the usage line comes from argv[0], cut to its last element, and not from the name
  // the App was built with.
  EXPECT_EXIT(parseAsMain(f.app, 2, help), ::testing::ExitedWithCode(0), "usage: other-name \\[<flags>\\]");
  const char* fine[] = {"quillstat", "-c", "x"};
  const Outcome o = f.app.Parse(3, fine);
  EXPECT_FALSE(o.exit);
  EXPECT_EQ(*f.cells.config, "x");
}

TEST(ParseInt64, Table) {
  // The results are those of reading a double, cutting it towards zero and holding it within
  // int64_t. 9007199254740993 is 2^53 + 1, which no double can hold, so it comes out as 2^53. 1e19
  // fits a double and is held at the maximum. A value too small for a double becomes 0, and a zero
  // stays 0 whatever its exponent.
  const std::pair<const char*, int64_t> good[] = {
      {"0", 0},
      {"-0", 0},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e2", 100},
      {"1E2", 100},
      {"+5", 5},
      {".5", 0},
      {"5.", 5},
      {"007", 7},
      {"1.5e1", 15},
      {"150e-1", 15},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::numeric_limits<int64_t>::max()},
      {"1e19", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-1e300", std::numeric_limits<int64_t>::min()},
      {"1e-400", 0},
      {"-1e-400", 0},
      {"0e999999999999999999999", 0},
      {"0.000000000000000000000000000000001e-99999999", 0},
      {"9007199254740993", 9007199254740992},
  };
  for (const auto& [in, want] : good) {
    SCOPED_TRACE(in);
    auto v = ParseInt64(in);
    ASSERT_TRUE(v.has_value()) << v.error().What();
    EXPECT_EQ(*v, want);
  }
  // Overflow is judged by the range of a double, not of int64_t: 1e300 is merely held at the
  // limit, while 1e309 is an error. Hexadecimal, inf, NaN, underscores and surrounding spaces are
  // refused, and the message shows a newline in the input as \n.
  const std::pair<const char*, const char*> bad[] = {
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"abc", "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e", "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"1e+", "strconv.ParseFloat: parsing \"1e+\": invalid syntax"},
      {"--1", "strconv.ParseFloat: parsing \"--1\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"0x10", "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"inf", "strconv.ParseFloat: parsing \"inf\": invalid syntax"},
      {"NaN", "strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"1_000", "strconv.ParseFloat: parsing \"1_000\": invalid syntax"},
      {" 1", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1 ", "strconv.ParseFloat: parsing \"1 \": invalid syntax"},
      {"1\n", "strconv.ParseFloat: parsing \"1\\n\": invalid syntax"},
      {"1e309", "strconv.ParseFloat: parsing \"1e309\": value out of range"},
      {"-1e309", "strconv.ParseFloat: parsing \"-1e309\": value out of range"},
      {"1000e99999999999999", "strconv.ParseFloat: parsing \"1000e99999999999999\": value out of range"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto v = ParseInt64(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().What(), want);
  }
}

}  // namespace
}  // namespace quill::cli
