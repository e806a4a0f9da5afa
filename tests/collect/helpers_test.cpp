#include "collect/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quill::collect {
namespace {

TEST(HelperPoolTest, ATakenTaskRunsElsewhereAndSettleWaitsForIt) {
  HelperPool pool(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread::id ranOn;
  auto t = pool.Offer([&] {
    ranOn = std::this_thread::get_id();
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  HelperPool::Settle(*t);
  // Settle returned only once the task had finished.
  EXPECT_TRUE(release.load());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  releaser.join();

  // The same helper serves later tasks once it is free again; until then
  // an offer is withdrawn at once.
  std::atomic<int> runs{0};
  for (int k = 0; k < 2000 && runs.load() == 0; ++k) {
    auto again = pool.Offer([&] { ++runs; });
    HelperPool::Settle(*again);
    if (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(HelperPoolTest, AnUntakenTaskIsWithdrawnAndNeverRuns) {
  // No helpers at all.
  HelperPool none(0);
  std::atomic<int> runs{0};
  auto t = none.Offer([&] { ++runs; });
  HelperPool::Settle(*t);
  EXPECT_EQ(runs.load(), 0);

  // The only helper busy: a second task is withdrawn at once.
  HelperPool one(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  auto busy = one.Offer([&] {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto late = one.Offer([&] { ++runs; });
  HelperPool::Settle(*late);
  release = true;
  HelperPool::Settle(*busy);
  auto after = one.Offer([&] { runs += 10; });
  HelperPool::Settle(*after);  // taken or withdrawn, but settled either way
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(runs.load() == 0 || runs.load() == 10) << runs.load();
}

}  // namespace
}  // namespace quill::collect
