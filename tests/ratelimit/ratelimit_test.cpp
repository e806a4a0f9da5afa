#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace quill::ratelimit {
namespace {

using testsupport::FakeClock;

std::shared_ptr<RateLimiter> mustMake(Duration interval, int64_t size, std::shared_ptr<FakeClock> clock) {
  auto r = NewRateLimiter(interval, size, std::move(clock));
  EXPECT_TRUE(r.has_value()) << r.error().What();
  return r.has_value() ? *r : nullptr;
}

// Takes tokens until refused; returns how many were granted.
int64_t drain(RateLimiter& rl, int64_t atMost) {
  int64_t n = 0;
  while (n < atMost && rl.Get().has_value()) ++n;
  return n;
}

TEST(NewRateLimiter, RejectsBadArgumentsWithTheFixedErrors) {
  struct Case {
    int64_t intervalNs;
    int64_t size;
    const Error& want;
  } cases[] = {
      {0, 0, ErrSizeNotPositive()},  // size is checked first
      {-kSecond, -5, ErrSizeNotPositive()},
      {kSecond, 0, ErrSizeNotPositive()},
      {kSecond, std::numeric_limits<int64_t>::min(), ErrSizeNotPositive()},
      {0, 1, ErrInvalidLimit()},
      {-1, 100, ErrInvalidLimit()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "interval=" << c.intervalNs << " size=" << c.size);
    auto r = NewRateLimiter(Duration{c.intervalNs}, c.size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(ErrSizeNotPositive().What(), "limit must be greater than zero");
  EXPECT_EQ(ErrInvalidLimit().What(), "invalid limit");
  EXPECT_EQ(ErrRateLimited().What(), "rate limited");
  EXPECT_EQ(&ErrRateLimited(), &ErrRateLimited());
}

TEST(RateLimiter, StartsFullServesABurstThenRefuses) {
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kSecond}, 100, clock);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->Size(), 100);
  EXPECT_EQ(rl->Interval(), Duration{kSecond});
  EXPECT_EQ(rl->Available(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rl->Get().has_value()) << "request " << i;
  auto refused = rl->Get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "rate limited");

  clock->Advance(kSecond - 1);
  EXPECT_FALSE(rl->Get().has_value());
  clock->Advance(1);
  EXPECT_TRUE(rl->Get().has_value());
  EXPECT_FALSE(rl->Get().has_value());
}

TEST(RateLimiter, TicksCountFromCreationNotFromTheLastTake) {
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{10 * kSecond}, 1, clock);
  ASSERT_NE(rl, nullptr);
  clock->Advance(3 * kSecond);
  ASSERT_TRUE(rl->Get().has_value());
  clock->Advance(6 * kSecond);  // 9 s after creation
  EXPECT_FALSE(rl->Get().has_value());
  clock->Advance(1 * kSecond);  // 10 s: the first tick
  EXPECT_TRUE(rl->Get().has_value());
  clock->Advance(9 * kSecond);  // 19 s
  EXPECT_FALSE(rl->Get().has_value());
  clock->Advance(1 * kSecond);  // 20 s: the second tick
  EXPECT_TRUE(rl->Get().has_value());
}

TEST(RateLimiter, RefusalsTakeNoToken) {
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kSecond}, 2, clock);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(drain(*rl, 10), 2);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(rl->Get().has_value());
  clock->Advance(kSecond);
  EXPECT_EQ(drain(*rl, 10), 1);
}

TEST(RateLimiter, TicksRefillOneTokenEachUpToTheSize) {
  struct Case {
    int64_t size;
    int64_t taken;   // taken before the pause
    int64_t ticks;   // length of the pause in intervals
    int64_t expect;  // tokens available afterwards
  } cases[] = {
      {5, 5, 3, 3},     // partial refill
      {5, 5, 5, 5},     // exactly full again
      {5, 5, 1000, 5},  // a long pause gives no extra credit
      {5, 2, 1, 4},     // refill on top of what is left
      {5, 0, 7, 5},     // a full bucket drops the ticks
      {100, 100, 100000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " taken=" << c.taken << " ticks=" << c.ticks);
    auto clock = std::make_shared<FakeClock>();
    auto rl = mustMake(Duration{kMillisecond}, c.size, clock);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(drain(*rl, c.taken), c.taken);
    clock->Advance(c.ticks * kMillisecond);
    EXPECT_EQ(rl->Available(), c.expect);
    EXPECT_EQ(drain(*rl, c.size + c.ticks + 1), c.expect);
  }
}

TEST(RateLimiter, FullBucketDropsTicksThatArriveWhileIdle) {
  // Ticks that meet a full bucket are lost: after an idle stretch and a
  // burst, only the ticks after the burst refill.
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kSecond}, 3, clock);
  ASSERT_NE(rl, nullptr);
  clock->Advance(10 * kSecond);
  EXPECT_EQ(drain(*rl, 100), 3);
  clock->Advance(kSecond);
  EXPECT_EQ(drain(*rl, 100), 1);
}

TEST(RateLimiter, HugeSizeNeedsNoWorkOrMemoryAndDoesNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto clock = std::make_shared<FakeClock>(std::numeric_limits<int64_t>::min() / 2);
  auto rl = mustMake(Duration{1}, kMax, clock);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->Available(), kMax);
  ASSERT_TRUE(rl->Get().has_value());
  EXPECT_EQ(rl->Available(), kMax - 1);
  // An enormous number of 1 ns ticks; the bucket is full again, not beyond.
  clock->Advance(kMax);
  EXPECT_EQ(rl->Available(), kMax);
  ASSERT_TRUE(rl->Get().has_value());
  EXPECT_EQ(rl->Available(), kMax - 1);
}

TEST(RateLimiter, ClockBeforeCreationCountsAsNoTicks) {
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kSecond}, 1, clock);
  ASSERT_NE(rl, nullptr);
  ASSERT_TRUE(rl->Get().has_value());
  clock->Advance(-5 * kSecond);
  EXPECT_FALSE(rl->Get().has_value());
  EXPECT_EQ(rl->Available(), 0);
}

TEST(RateLimiter, SteadyClockByDefault) {
  auto r = NewRateLimiter(Duration{kHour}, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(drain(**r, 10), 3);
}

TEST(RateLimiter, ConcurrentTakersShareTheBurstExactly) {
  constexpr int64_t kSize = 20000;
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kSecond}, kSize, clock);
  ASSERT_NE(rl, nullptr);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      int64_t mine = 0;
      for (int j = 0; j < 5000; ++j) {
        if (rl->Get().has_value()) ++mine;
      }
      granted += mine;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kSize);
}

TEST(RateLimiter, ConcurrentTakersAndTicksNeverExceedSizePlusTicks) {
  // The bucket is emptied first and holds fewer than size tokens all along,
  // so no tick is dropped: exactly size + ticks tokens must be handed out,
  // never more and none lost, however the takers and ticks interleave.
  constexpr int64_t kSize = 1000;
  constexpr int64_t kTicks = 300;
  auto clock = std::make_shared<FakeClock>();
  auto rl = mustMake(Duration{kMillisecond}, kSize, clock);
  ASSERT_NE(rl, nullptr);
  int64_t total = drain(*rl, kSize + 1);
  ASSERT_EQ(total, kSize);

  std::atomic<bool> done{false};
  std::atomic<int64_t> granted{0};
  std::atomic<int64_t> violations{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      while (!done.load()) {
        if (rl->Get().has_value()) {
          const int64_t n = granted.fetch_add(1) + 1;
          // Ticks so far, read after the grant: the grant must be covered.
          const int64_t ticks = (clock->SteadyNs() - FakeClock::kSteadyStart) / kMillisecond;
          if (n > ticks) violations.fetch_add(1);
        }
      }
    });
  }
  for (int64_t k = 0; k < kTicks; ++k) {
    clock->Advance(kMillisecond);
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : takers) t.join();
  total += granted.load();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_LE(total, kSize + kTicks);
  total += drain(*rl, kSize + kTicks + 1);
  EXPECT_EQ(total, kSize + kTicks);
}

}  // namespace
}  // namespace quill::ratelimit
