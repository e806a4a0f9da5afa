// A scrape of many files reads them with two threads (its own and a
// helper); what it sends and logs must still follow the configuration order
// exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "collect/file_collector.h"
#include "collect/helpers.h"
#include "log/log.h"
#include "support/collector_fixture.h"

namespace quill::collect {
namespace {

// A descriptor's labels, to compare.
std::vector<expo::LabelPair> LabelList(std::span<const expo::LabelView> labels) {
  return {labels.begin(), labels.end()};
}

namespace fs = std::filesystem;

class ManyFilesTest : public testsupport::CollectorTest {};

TEST_F(ManyFilesTest, GaugesAndFailuresKeepConfigurationOrder) {
  // Enough entities for the shared reading, with failures of every kind
  // spread over them: missing files, unparsable content, an invalid name.
  const size_t n = FileCollector::kParallelReadsFrom * 3 + 7;
  auto cfg = std::make_shared<config::Config>();
  std::vector<std::string> wantNames;
  std::vector<double> wantValues;
  std::string wantLog;
  for (size_t i = 0; i < n; ++i) {
    const std::string path = (fs::path(dir_) / ("f" + std::to_string(i))).string();
    std::string name = "g" + std::to_string(i);
    if (i % 97 == 5) {
      // never written: missing
      wantLog +=
          "level=error msg=" + Quote("Error reading " + path + ": open " + path + ": no such file or directory") + "\n";
    } else if (i % 89 == 7) {
      std::ofstream(path) << "twelve\n";
      wantLog += "level=error msg=" + Quote("Error reading " + path + ": invalid numeric value: twelve") + "\n";
    } else if (i % 83 == 11) {
      std::ofstream(path) << i << "\n";
      name.clear();
      wantLog += "level=error msg=" + Quote("Create metric failed: \"\" is not a valid metric name") + "\n";
    } else {
      std::ofstream(path) << i << ".5\n";
      wantNames.push_back("quill_" + name);
      wantValues.push_back(static_cast<double>(i) + 0.5);
    }
    cfg->Entities.push_back(Entity(path, name, {{"k", "v"}}, "help"));
  }
  FileCollector fc(cfg);
  fc.ReadWith(std::make_shared<HelperPool>(1));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string logged;
    const std::vector<expo::Metric> got = Scrape(fc, &logged);
    EXPECT_EQ(logged, wantLog);
    ASSERT_EQ(got.size(), wantNames.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].desc().Name(), wantNames[i]) << i;
      ASSERT_EQ(got[i].value, wantValues[i]) << i;
      ASSERT_EQ(LabelList(got[i].desc().Labels()), (std::vector<expo::LabelPair>{{"k", "v"}})) << i;
    }
  }
}

}  // namespace
}  // namespace quill::collect
