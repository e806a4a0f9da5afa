// A reload's new file collector takes the place of the old one in every way
// the service relies on, the clock it decides by included.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/reload.h"
#include "collect/file_collector.h"
#include "collect/registry.h"
#include "config/collector_config.h"
#include "expo/model.h"
#include "log/log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace quill::app {
namespace {

TEST(CollectorReload, TheNewCollectorDecidesByTheClockOfTheOneItReplaces) {
  log::InitDefaultLog();
  testsupport::TempDir dir;
  const std::string value = dir.Write("value", "1\n");
  const std::string path = dir.Write("quillstat.yaml", "entities:\n  - file: " + value + "\n    name: a\n");
  auto cfg = config::LoadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().What();
  auto clock = std::make_shared<testsupport::FakeClock>();
  auto first = std::make_shared<collect::FileCollector>(std::move(*cfg), clock);
  auto registry = std::make_shared<collect::Registry>();
  registry->Register(first);

  CollectorReload reload(registry, first, path, nullptr);
  dir.Write("quillstat.yaml", "entities:\n  - file: " + value + "\n    name: b\n");
  ASSERT_TRUE(reload.Reload());

  auto sources = registry->GetReadReportSources();
  ASSERT_EQ(sources.size(), 1u);
  const auto* next = dynamic_cast<const collect::FileCollector*>(sources[0].get());
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, first.get());
  EXPECT_EQ(next->TimeSource().get(), clock.get());
}

// What a scrape after a reload gathers is the new collector's, though the
// scrapes before it shared the families they found; the collector replaced
// goes once the last result made of it has, whatever the registry keeps.
TEST(CollectorReload, ScrapesAfterAReloadGatherTheNewCollector) {
  log::InitDefaultLog();
  testsupport::TempDir dir;
  const std::string value = dir.Write("value", "1\n");
  const std::string path = dir.Write("quillstat.yaml", "entities:\n  - file: " + value + "\n    name: a\n");
  auto cfg = config::LoadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().What();
  auto first = std::make_shared<collect::FileCollector>(std::move(*cfg));
  auto registry = std::make_shared<collect::Registry>();
  registry->Register(first);
  expo::Gatherer reg;
  ASSERT_TRUE(collect::RegisterPrometheus(reg, registry).has_value());
  auto names = [](const expo::GatherResult& r) {
    std::string s;
    for (const expo::Family& f : r.families) s += std::string(f.Name()) + " ";
    return s;
  };
  {
    expo::GatherResult before = reg.Gather(expo::Escaping::Underscores);
    expo::GatherResult again = reg.Gather(expo::Escaping::Underscores);
    EXPECT_EQ(names(before), "quill_a ");
    EXPECT_EQ(again.shape, before.shape);
  }

  CollectorReload reload(registry, first, path, nullptr);
  std::weak_ptr<const collect::FileCollector> old = first;
  first.reset();
  dir.Write("quillstat.yaml", "entities:\n  - file: " + value + "\n    name: b\n");
  ASSERT_TRUE(reload.Reload());
  EXPECT_TRUE(old.expired());
  expo::GatherResult after = reg.Gather(expo::Escaping::Underscores);
  EXPECT_EQ(names(after), "quill_b ");
  ASSERT_EQ(after.values.size(), 1u);
  EXPECT_EQ(after.values[0], 1);
}

}  // namespace
}  // namespace quill::app
