// The fixture of the file collector's tests: the console log, a fresh
// temporary folder for the watched files, entities and configurations over
// them, and a scrape that returns what a collector sent and what it logged.
//
//   class MyTest : public testsupport::CollectorTest {};
//   TEST_F(MyTest, Reads) {
//     collect::FileCollector fc(NewConfig({Entity(Write("a", "1\n"), "a")}));
//     std::string logged;
//     std::vector<expo::Metric> got = Scrape(fc, &logged);
//   }
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/collector_config.h"
#include "expo/model.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace quill::testsupport {

class CollectorTest : public testing::Test {
 protected:
  void SetUp() override { log::InitDefaultLog(); }

  // Writes content to name in the folder (replacing it); returns its path.
  std::string Write(const std::string& name, const std::string& content) { return tmp_.Write(name, content); }

  // An entity of the keys the contract knows; the others at their defaults.
  static config::Entity Entity(std::string file, std::string name, std::map<std::string, std::string> labels = {},
                               std::string help = "") {
    return config::Entity{std::move(file), std::move(name), std::move(labels), std::move(help)};
  }

  // A collector configuration of these entities, in this order.
  static std::shared_ptr<config::Config> NewConfig(std::vector<config::Entity> entities) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Entities = std::move(entities);
    return cfg;
  }

  // Runs one scrape of c on this thread and returns what it sent; what it
  // logged (the console lines on standard error) lands in logged.
  static std::vector<expo::Metric> Scrape(const expo::Collector& c, std::string* logged = nullptr) {
    expo::Sink sink;
    testing::internal::CaptureStderr();
    c.Collect(sink);
    std::string out = testing::internal::GetCapturedStderr();
    if (logged) *logged = std::move(out);
    return std::move(sink.metrics());
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

}  // namespace quill::testsupport
