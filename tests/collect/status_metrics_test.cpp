// The status collector over a real file collector: one row per file, the
// counts, the build, and the report of this thread's scrape only.
#include "collect/status_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "collect/file_collector.h"
#include "expo/encode.h"
#include "log/log.h"
#include "support/collector_fixture.h"
#include "support/wait.h"

namespace quill::collect {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the shared fixture, which provides dir_; the name just groups these tests.
class StatusMetricsTest : public testsupport::CollectorTest {};

// The value of the one sample of family name in an exposition text, or -1.
double sampleOf(const std::string& text, const std::string& name) {
  std::smatch m;
  // The line feed in front skips the HELP and TYPE lines, where the name follows a space, and the
  // space behind it skips labelled samples. A sample on the very first line would not be found,
  // but an exposition starts with a comment line. As -1 is below any duration, a missing sample
  // fails the callers' lower bounds.
  if (!std::regex_search(text, m, std::regex("\n" + name + " (\\S+)\n"))) return -1;
  return std::stod(m[1].str());
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  // The steady clock does not jump when the wall time is set, so a difference cannot come out
  // negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Four entities over three files: one file read for two entities, one whose content is no number,
// and one that does not exist. The whole exposition is compared, so an extra or missing row fails
// too.
TEST_F(StatusMetricsTest, RowsCountsAndBuild) {
  auto cfg = std::make_shared<config::Config>();
  const std::string good = Write("good", "7");
  const std::string bad = Write("bad", "x");
  const std::string missing = dir_ + "/missing";
  cfg->Entities.push_back(Entity(good, "good", {{"k", "1"}}, "G"));
  cfg->Entities.push_back(Entity(good, "good", {{"k", "2"}}, "G"));  // shares the row
  cfg->Entities.push_back(Entity(bad, "bad"));
  cfg->Entities.push_back(Entity(missing, "missing"));
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FileCollector>(cfg));
  // Registered after the file collector, and the registry collects in that order, so the reads of
  // a gather are done before the status metrics report on them.
  reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
  expo::Gatherer prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());

  // The second round must give the same text: the counts belong to one scrape and do not add up to
  // 4 and 4.
  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    // Captured and dropped, so that whatever the failing reads log stays out of the test's output.
    testing::internal::CaptureStderr();
    const auto before = std::chrono::steady_clock::now();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores);
    // Taken right after Gather returns, so it spans more than the reads and serves as their upper
    // limit.
    const double elapsed = secondsSince(before);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(g.error.has_value()) << g.error->What();
    std::string text;
    expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, text);
    // The reads took no longer than the whole gather (the lower bound is
    // the held read's below).
    const double duration = sampleOf(text, "quillstat_scrape_duration_seconds");
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, elapsed);
    // The times vary: replaced by T.
    text = std::regex_replace(text, std::regex(R"((\n\w+_(modified|duration)_seconds(\{[^}]*\})?) \S+)"), "$1 T");
    // Rows are sorted by label, hence bad, good, missing. The missing file has an up row of 0 but
    // no modification time, while the bad one has both. The scrape_files counts go by entity, not
    // by row: good counts twice for ok 2, bad and missing make failed 2.
    EXPECT_EQ(text,
              "# HELP quill_good G\n# TYPE quill_good gauge\nquill_good{k=\"1\"} 7\nquill_good{k=\"2\"} 7\n"
              "# HELP quillstat_build_info " +
                  std::string(kBuildInfoHelp) +
                  "\n"
                  "# TYPE quillstat_build_info gauge\n"
                  "quillstat_build_info{compiler=\"gcc 1.2.3\",revision=\"abc\",version=\"9.9\"} 1\n"
                  "# HELP quillstat_file_modified_seconds " +
                  std::string(kFileModifiedHelp) +
                  "\n"
                  "# TYPE quillstat_file_modified_seconds gauge\n"
                  "quillstat_file_modified_seconds{file=\"" +
                  bad +
                  "\",name=\"bad\"} T\n"
                  "quillstat_file_modified_seconds{file=\"" +
                  good +
                  "\",name=\"good\"} T\n"
                  "# HELP quillstat_file_up " +
                  std::string(kFileUpHelp) +
                  "\n"
                  "# TYPE quillstat_file_up gauge\n"
                  "quillstat_file_up{file=\"" +
                  bad +
                  "\",name=\"bad\"} 0\n"
                  "quillstat_file_up{file=\"" +
                  good +
                  "\",name=\"good\"} 1\n"
                  "quillstat_file_up{file=\"" +
                  missing +
                  "\",name=\"missing\"} 0\n"
                  "# HELP quillstat_scrape_duration_seconds " +
                  std::string(kScrapeDurationHelp) +
                  "\n"
                  "# TYPE quillstat_scrape_duration_seconds gauge\n"
                  "quillstat_scrape_duration_seconds T\n"
                  "# HELP quillstat_scrape_files " +
                  std::string(kScrapeFilesHelp) +
                  "\n"
                  "# TYPE quillstat_scrape_files gauge\n"
                  "quillstat_scrape_files{result=\"failed\"} 2\n"
                  "quillstat_scrape_files{result=\"ok\"} 2\n");
  }
}

// Entities of one name and file (other labels, other fields) share a row,
// which is down when any of their reads failed, wherever it stands.
TEST_F(StatusMetricsTest, ASharedRowIsDownWhenAnyOfItsReadsFailed) {
  // Two fields, so an entity that asks for field 3 fails while fields 1 and 2 give 7 and 8.
  const std::string file = Write("two", "7 8");
  struct Case {
    const char* name;
    std::vector<int64_t> fields;  // one entity each; field 3 is not there
    const char* up;
  };
  // The failing read stands first, in the middle and last in turn. A row that simply kept the
  // first or the last result would pass some of these but not all: {1, 3, 2} begins and ends with
  // a good read, yet must give 0.
  const Case cases[] = {
      {"all read", {1, 2}, "1"},
      {"the first failed", {3, 1}, "0"},
      {"a middle one failed", {1, 3, 2}, "0"},
      {"the last failed", {1, 3}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = std::make_shared<config::Config>();
    for (size_t i = 0; i < c.fields.size(); ++i) {
      // The index as label k keeps the series apart; two series of one name with equal labels
      // would fail the gather.
      config::Entity e{file, "two", {{"k", std::to_string(i)}}, ""};
      e.Field = c.fields[i];
      cfg->Entities.push_back(e);
    }
    auto reg = std::make_shared<Registry>();
    reg->Register(std::make_shared<FileCollector>(cfg));
    reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
    expo::Gatherer prom;
    ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
    testing::internal::CaptureStderr();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(g.error.has_value()) << g.error->What();
    std::string text;
    expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, text);
    // Anchored by line feeds at both ends, so the value has to match as a whole.
    EXPECT_NE(text.find("\nquillstat_file_up{file=\"" + file + "\",name=\"two\"} " + c.up + "\n"), std::string::npos)
        << text;
  }
}

// How many descriptors of this process are open on path.
int openOn(const std::string& path) {
  int n = 0;
  // The entries are links to what each descriptor has open. They cover the whole process, so a
  // descriptor opened by the scrape thread is counted too.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and the reading of its link. With the error
    // code this gives an empty path, which does not match, instead of an exception.
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

// A scrape with a deadline waits for a pipe whose writer is silent: the
// duration covers at least the time the test held the read, and no more
// than the whole gather.
TEST_F(StatusMetricsTest, TheScrapeDurationCoversAReadHeldOnAPipe) {
  const std::string pipe = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // On Linux, opening a pipe for reading and writing does not wait for the other end. It also
  // keeps a writer present, so the collector's read finds no end of file and has to wait for data.
  int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities.push_back(Entity(pipe, "pipe"));
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FileCollector>(cfg));
  reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
  expo::Gatherer prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());

  std::string text;
  double elapsed = 0;
  // The thread writes text and elapsed by reference; the test reads them after the join, so they
  // need no lock.
  std::thread scrape([&] {
    const auto before = std::chrono::steady_clock::now();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores, before + testsupport::kWaitBound);
    elapsed = secondsSince(before);
    // On an error text stays empty, and the checks after the join then fail with it.
    if (!g.error) expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, text);
  });
  // The collector has the pipe open (the test's writer is the other one).
  const bool opened = testsupport::Eventually([&] { return openOn(pipe) == 2; });
  // Taken once the collector was seen to have the pipe open and before anything is written, so the
  // held time lies inside the wait for the read.
  const auto held = std::chrono::steady_clock::now();
  // Held until the clock has moved on since the read was seen waiting.
  testsupport::Eventually([&] { return std::chrono::steady_clock::now() > held; });
  // Must be measured before the write: from then on the read may finish, and a later reading of
  // the clock would no longer be a lower bound for it.
  const double heldFor = secondsSince(held);
  // An expectation and not an assertion, because returning early with the thread still joinable
  // would end the process.
  EXPECT_EQ(::write(writer, "7\n", 2), 2);
  ::close(writer);
  scrape.join();
  // Checked this late for the same reason: the thread has to be joined before the test may return.
  ASSERT_TRUE(opened);
  EXPECT_NE(text.find("\nquill_pipe 7\n"), std::string::npos) << text;
  const double duration = sampleOf(text, "quillstat_scrape_duration_seconds");
  EXPECT_GT(duration, 0) << text;
  EXPECT_GE(duration, heldFor) << text;
  EXPECT_LE(duration, elapsed) << text;
}

// Each pattern's count of matches in this scrape, 0 included: the row a
// pattern that matches nothing has.
TEST_F(StatusMetricsTest, GlobMatchesCountEachPatternsFiles) {
  auto cfg = std::make_shared<config::Config>();
  config::Entity temps{"", "temp", {}, "T"};
  temps.Glob = dir_ + "/hwmon*/temp";
  temps.GlobLabels = {"chip"};
  config::Entity none{"", "none", {}, "N"};
  none.Glob = dir_ + "/nothing/*";
  none.GlobLabels = {"f"};
  cfg->Entities = {temps, none};
  fs::create_directories(dir_ + "/hwmon0");
  fs::create_directories(dir_ + "/hwmon1");
  Write("hwmon0/temp", "1");
  // Not a number, so its read fails, but it still counts as a match: the metric counts the files
  // found, not the values read.
  Write("hwmon1/temp", "x");
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FileCollector>(cfg));
  reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
  expo::Gatherer prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());

  const auto matches = [&] {
    testing::internal::CaptureStderr();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores);
    testing::internal::GetCapturedStderr();
    // ASSERT_FALSE would not compile here, since it returns nothing from a lambda that returns a
    // string.
    EXPECT_FALSE(g.error.has_value());
    std::string text;
    expo::EncodeText(g.families, g.values, expo::Escaping::Underscores, text);
    std::string out;
    // The search steps through each mention of the name and takes the text from there to the end
    // of the line.
    for (size_t at = text.find("quillstat_glob_matches"); at != std::string::npos;
         at = text.find("quillstat_glob_matches", at + 1)) {
      out += text.substr(at, text.find('\n', at) - at + 1);
    }
    return out;
  };
  // The cut begins at the name, so the HELP and TYPE lines appear without the words in front of
  // it.
  const std::string head =
      "quillstat_glob_matches " + std::string(kGlobMatchesHelp) + "\n" + "quillstat_glob_matches gauge\n";
  EXPECT_EQ(matches(), head + "quillstat_glob_matches{name=\"none\",pattern=\"" + *none.Glob + "\"} 0\n" +
                           "quillstat_glob_matches{name=\"temp\",pattern=\"" + *temps.Glob + "\"} 2\n");
  // Between the scrapes one match goes away and the other pattern gains its first. The counts
  // change from 2 to 1 and from 0 to 1 with nothing registered again, so the patterns are matched
  // anew.
  fs::remove_all(dir_ + "/hwmon1");
  fs::create_directories(dir_ + "/nothing");
  Write("nothing/a", "1");
  EXPECT_EQ(matches(), head + "quillstat_glob_matches{name=\"none\",pattern=\"" + *none.Glob + "\"} 1\n" +
                           "quillstat_glob_matches{name=\"temp\",pattern=\"" + *temps.Glob + "\"} 1\n");
}

// A report is taken by the thread whose scrape made it, once.
TEST_F(StatusMetricsTest, ThreadReportsAreExact) {
  FileCollector fc(NewConfig({Entity(Write("a", "1"), "a")}));
  // Called ahead of the scrape whose report is to be taken below.
  fc.KeepReports();
  (void)Scrape(fc);
  std::shared_ptr<const ReadReport> other;
  // Joined at once, so other is set before it is read. The null it gets must not use up the
  // report, which this thread still takes afterwards.
  std::thread([&] { other = fc.TakeThreadReport(); }).join();
  EXPECT_EQ(other, nullptr);
  std::shared_ptr<const ReadReport> mine = fc.TakeThreadReport();
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->files.size(), 1u);
  EXPECT_TRUE(mine->files[0].ok);
  EXPECT_EQ(mine->files[0].value, 1);
  // Taking the report hands it over, so a second call finds none.
  EXPECT_EQ(fc.TakeThreadReport(), nullptr);
  EXPECT_EQ(fc.GaugeDesc(0).Name(), "quill_a");
}

TEST(ThisBuild, NamesCompilerAndRevision) {
  const BuildInfo b = ThisBuild("1.2.3");
  EXPECT_EQ(b.version, "1.2.3");
  // The revision differs from build to build, so the test asks just for some text here.
  EXPECT_FALSE(b.revision.empty());
  EXPECT_TRUE(b.compiler.starts_with("gcc ") || b.compiler.starts_with("clang ")) << b.compiler;
}

}  // namespace
}  // namespace quill::collect
