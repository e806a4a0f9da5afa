// Concurrent scrapes sharing their reads: a scrape joins only a read that
// has not begun, so every value it gets was read after it asked; a lone
// scrape reads at once; a scrape with a deadline reads alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "expo/model.h"
#include "support/wait.h"

namespace quill::expo {
namespace {

using testsupport::Eventually;
using testsupport::Gate;

// Each collect sends one gauge whose value is the number of the read (1,
// 2, ...). The reads whose numbers are held wait until let through.
class CountingCollector : public Collector {
 public:
  void Collect(Sink& sink) const override {
    const int n = ++reads_;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(mu_);
      if (static_cast<size_t>(n) <= gates_.size()) gate = gates_[static_cast<size_t>(n) - 1];
    }
    if (gate) {
      EXPECT_TRUE(gate->Wait());
    }
    auto m = NewConstMetric(NewDesc("quill_read", "which read", {}), MetricType::Gauge, n);
    if (m) sink.Send(std::move(*m));
  }
  // Read n (from 1) waits for the gate returned; later reads do not wait.
  std::shared_ptr<Gate> Hold(size_t n) {
    std::lock_guard lk(mu_);
    while (gates_.size() < n) gates_.push_back(nullptr);
    gates_[n - 1] = std::make_shared<Gate>();
    return gates_[n - 1];
  }
  int Reads() const { return reads_; }

 private:
  mutable std::atomic<int> reads_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

double ValueOf(const GatherResult& r) {
  EXPECT_EQ(r.families.size(), 1u);
  if (r.families.size() != 1 || r.families[0].series.size() != 1) return -1;
  return r.values[0];
}

struct Fixture {
  std::shared_ptr<CountingCollector> collector = std::make_shared<CountingCollector>();
  Gatherer reg;
  Fixture() { EXPECT_TRUE(reg.Register(collector).has_value()); }
  std::future<std::shared_ptr<const GatherResult>> Scrape(
      Escaping esc = Escaping::Underscores,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    return std::async(std::launch::async, [this, esc, deadline] { return reg.GatherShared(esc, deadline); });
  }
};

TEST(GatherShared, LoneScrapeReadsAtOnce) {
  Fixture f;
  EXPECT_EQ(ValueOf(*f.reg.GatherShared(Escaping::Underscores)), 1);
  EXPECT_EQ(ValueOf(*f.reg.GatherShared(Escaping::Underscores)), 2);
  EXPECT_EQ(f.collector->Reads(), 2);
  EXPECT_EQ(f.reg.WaitingForRead(), 0u);
}

// Scrapes that ask while a read is under way wait for the next read and all
// take it; none takes the read that began before it asked.
TEST(GatherShared, ScrapesDuringAReadShareTheNext) {
  Fixture f;
  auto first = f.collector->Hold(1);
  auto second = f.collector->Hold(2);
  auto a = f.Scrape();
  ASSERT_TRUE(Eventually([&] { return f.collector->Reads() == 1; }));
  std::deque<std::future<std::shared_ptr<const GatherResult>>> joined;
  for (int i = 0; i < 3; ++i) joined.push_back(f.Scrape());
  ASSERT_TRUE(Eventually([&] { return f.reg.WaitingForRead() == 3; }));
  EXPECT_EQ(f.collector->Reads(), 1);  // the next read has not begun

  first->Open();
  EXPECT_EQ(ValueOf(*a.get()), 1);
  ASSERT_TRUE(Eventually([&] { return f.collector->Reads() == 2; }));
  // Read 2 is under way: a scrape now waits for read 3.
  auto late = f.Scrape();
  ASSERT_TRUE(Eventually([&] { return f.reg.WaitingForRead() == 1; }));
  second->Open();
  std::shared_ptr<const GatherResult> shared = joined[0].get();
  EXPECT_EQ(ValueOf(*shared), 2);
  for (size_t i = 1; i < joined.size(); ++i) EXPECT_EQ(joined[i].get(), shared);  // one result for all
  EXPECT_EQ(ValueOf(*late.get()), 3);
  EXPECT_EQ(f.collector->Reads(), 3);
}

// A scrape with a deadline never waits for another's read, nor does one of
// another escaping; neither is joined.
TEST(GatherShared, DeadlineOrOtherEscapingReadsAlone) {
  Fixture f;
  auto first = f.collector->Hold(1);
  auto a = f.Scrape(Escaping::Underscores);
  ASSERT_TRUE(Eventually([&] { return f.collector->Reads() == 1; }));

  auto timed = f.Scrape(Escaping::Underscores, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ValueOf(*timed.get()), 2);
  auto other = f.Scrape(Escaping::Values);
  EXPECT_EQ(ValueOf(*other.get()), 3);
  EXPECT_EQ(f.reg.WaitingForRead(), 0u);

  first->Open();
  EXPECT_EQ(ValueOf(*a.get()), 1);
  EXPECT_EQ(f.collector->Reads(), 3);
}

}  // namespace
}  // namespace quill::expo
