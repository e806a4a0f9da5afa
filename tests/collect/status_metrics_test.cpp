// The status collector over a real file collector: one row per file, the
// counts, the build, and the report of this thread's scrape only.
#include "collect/status_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "collect/file_collector.h"
#include "expo/encode.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace quill::collect {
namespace {

namespace fs = std::filesystem;

class StatusMetricsTest : public testing::Test {
 protected:
  void SetUp() override { log::InitDefaultLog(); }

  std::string Write(const std::string& name, const std::string& content) { return tmp_.Write(name, content); }

  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(StatusMetricsTest, RowsCountsAndBuild) {
  auto cfg = std::make_shared<config::Config>();
  const std::string good = Write("good", "7");
  const std::string bad = Write("bad", "x");
  const std::string missing = dir_ + "/missing";
  cfg->Entities.push_back(config::Entity{good, "good", {{"k", "1"}}, "G"});
  cfg->Entities.push_back(config::Entity{good, "good", {{"k", "2"}}, "G"});  // shares the row
  cfg->Entities.push_back(config::Entity{bad, "bad", {}, ""});
  cfg->Entities.push_back(config::Entity{missing, "missing", {}, ""});
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<FileCollector>(cfg));
  reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
  expo::Registry prom;
  ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());

  for (int scrape = 0; scrape < 2; ++scrape) {
    SCOPED_TRACE(scrape);
    testing::internal::CaptureStderr();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(g.error.has_value()) << g.error->What();
    std::string text;
    expo::EncodeText(g.families, expo::Escaping::Underscores, text);
    // The times vary: replaced by T.
    text = std::regex_replace(text, std::regex(R"((\n\w+_(modified|duration)_seconds(\{[^}]*\})?) \S+)"), "$1 T");
    EXPECT_EQ(text, "# HELP quill_good G\n# TYPE quill_good gauge\nquill_good{k=\"1\"} 7\nquill_good{k=\"2\"} 7\n"
                    "# HELP quillstat_build_info " + std::string(kBuildInfoHelp) + "\n"
                    "# TYPE quillstat_build_info gauge\n"
                    "quillstat_build_info{compiler=\"gcc 1.2.3\",revision=\"abc\",version=\"9.9\"} 1\n"
                    "# HELP quillstat_file_modified_seconds " + std::string(kFileModifiedHelp) + "\n"
                    "# TYPE quillstat_file_modified_seconds gauge\n"
                    "quillstat_file_modified_seconds{file=\"" + bad + "\",name=\"bad\"} T\n"
                    "quillstat_file_modified_seconds{file=\"" + good + "\",name=\"good\"} T\n"
                    "# HELP quillstat_file_up " + std::string(kFileUpHelp) + "\n"
                    "# TYPE quillstat_file_up gauge\n"
                    "quillstat_file_up{file=\"" + bad + "\",name=\"bad\"} 0\n"
                    "quillstat_file_up{file=\"" + good + "\",name=\"good\"} 1\n"
                    "quillstat_file_up{file=\"" + missing + "\",name=\"missing\"} 0\n"
                    "# HELP quillstat_scrape_duration_seconds " + std::string(kScrapeDurationHelp) + "\n"
                    "# TYPE quillstat_scrape_duration_seconds gauge\n"
                    "quillstat_scrape_duration_seconds T\n"
                    "# HELP quillstat_scrape_files " + std::string(kScrapeFilesHelp) + "\n"
                    "# TYPE quillstat_scrape_files gauge\n"
                    "quillstat_scrape_files{result=\"failed\"} 2\n"
                    "quillstat_scrape_files{result=\"ok\"} 2\n");
  }
}

// Entities of one name and file (other labels, other fields) share a row,
// which is down when any of their reads failed, wherever it stands.
TEST_F(StatusMetricsTest, ASharedRowIsDownWhenAnyOfItsReadsFailed) {
  const std::string file = Write("two", "7 8");
  struct Case {
    const char* name;
    std::vector<int64_t> fields;  // one entity each; field 3 is not there
    const char* up;
  };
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
      config::Entity e{file, "two", {{"k", std::to_string(i)}}, ""};
      e.Field = c.fields[i];
      cfg->Entities.push_back(e);
    }
    auto reg = std::make_shared<Registry>();
    reg->Register(std::make_shared<FileCollector>(cfg));
    reg->Register(NewStatusMetrics(reg, BuildInfo{"9.9", "abc", "gcc 1.2.3"}));
    expo::Registry prom;
    ASSERT_TRUE(RegisterPrometheus(prom, reg).has_value());
    testing::internal::CaptureStderr();
    expo::GatherResult g = prom.Gather(expo::Escaping::Underscores);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(g.error.has_value()) << g.error->What();
    std::string text;
    expo::EncodeText(g.families, expo::Escaping::Underscores, text);
    EXPECT_NE(text.find("\nquillstat_file_up{file=\"" + file + "\",name=\"two\"} " + c.up + "\n"), std::string::npos)
        << text;
  }
}

// A report is taken by the thread whose scrape made it, once.
TEST_F(StatusMetricsTest, ThreadReportsAreExact) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Entities.push_back(config::Entity{Write("a", "1"), "a", {}, ""});
  FileCollector fc(cfg);
  fc.KeepReports();
  expo::Sink sink;
  fc.Collect(sink);
  std::shared_ptr<const ReadReport> other;
  std::thread([&] { other = fc.TakeThreadReport(); }).join();
  EXPECT_EQ(other, nullptr);
  std::shared_ptr<const ReadReport> mine = fc.TakeThreadReport();
  ASSERT_NE(mine, nullptr);
  ASSERT_EQ(mine->files.size(), 1u);
  EXPECT_TRUE(mine->files[0].ok);
  EXPECT_EQ(mine->files[0].value, 1);
  EXPECT_EQ(fc.TakeThreadReport(), nullptr);
  EXPECT_EQ(fc.GaugeDesc(0).fqName, "quill_a");
}

TEST(ThisBuild, NamesCompilerAndRevision) {
  const BuildInfo b = ThisBuild("1.2.3");
  EXPECT_EQ(b.version, "1.2.3");
  EXPECT_FALSE(b.revision.empty());
  EXPECT_TRUE(b.compiler.starts_with("gcc ") || b.compiler.starts_with("clang ")) << b.compiler;
}

}  // namespace
}  // namespace quill::collect
