#include "collect/in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_clock.h"

namespace quill::collect {
namespace {

using namespace std::chrono_literals;

TEST(InFlightTest, OneReadOfAFileAtATime) {
  InFlight f(2);
  ASSERT_TRUE(f.Claim(0));
  // Another file is free; the same one is not while its read runs (a wait
  // bounded by a moment already past gives up at once).
  ASSERT_TRUE(f.Claim(1));
  EXPECT_FALSE(f.Claim(0, InFlight::Clock::now()));
  f.Release(0);
  EXPECT_TRUE(f.Claim(0, InFlight::Clock::now()));
  f.Release(0);
  f.Release(1);
}

TEST(InFlightTest, AWaiterTakesTheFileWhenTheReadInFlightEnds) {
  InFlight f(1, std::chrono::hours(1));
  ASSERT_TRUE(f.Claim(0));
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = f.Claim(0) ? 1 : 0; });
  // Whether the waiter is already waiting or comes later, it gets the file
  // once the read in flight ends, and not before.
  std::this_thread::yield();
  EXPECT_EQ(got, -1);
  f.Release(0);
  waiter.join();
  EXPECT_EQ(got, 1);
  f.Release(0);
}

TEST(InFlightTest, AStuckReadIsNotWaitedFor) {
  // A read in flight longer than the stuck limit: the claim fails once the
  // read has reached that age, however long the caller would wait; until
  // then, a claim bounded by a moment just past gives up at once.
  auto clock = std::make_shared<testsupport::FakeClock>();
  const auto onClock = [&clock] { return InFlight::Clock::time_point(std::chrono::nanoseconds(clock->SteadyNs())); };
  InFlight f(1, 1h, clock);
  ASSERT_TRUE(f.Claim(0));
  clock->Advance(std::chrono::nanoseconds(1h).count() - 1);
  EXPECT_FALSE(f.Claim(0, onClock()));
  clock->Advance(1);
  EXPECT_FALSE(f.Claim(0));
  f.Release(0);
  EXPECT_TRUE(f.Claim(0));
  f.Release(0);
}

}  // namespace
}  // namespace quill::collect
