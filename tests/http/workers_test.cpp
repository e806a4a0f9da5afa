#include "http/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/wait.h"

namespace quill::http {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

TEST(WorkerPoolTest, ABlockedTaskDoesNotHoldBackTheNext) {
  WorkerPool pool;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.Submit([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++done;
  }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(pool.Threads(), 2u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // A worker turns idle only after its task has counted itself, so both are polled.
  EXPECT_TRUE(Eventually([&] { return done.load() == 2 && pool.Idle() == 2; }));
}

TEST(WorkerPoolTest, IdleWorkersAreReusedAndEndAfterAWhile) {
  {
    // An idle time far beyond the test's: the one worker is reused.
    WorkerPool pool(std::chrono::hours(1));
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
      if (i > 0) {
        ASSERT_TRUE(Eventually([&] { return pool.Idle() == 1; }));
      }
      ASSERT_TRUE(pool.Submit([&] { ++done; }));
      ASSERT_TRUE(Eventually([&] { return done.load() == i + 1; }));
    }
    // One task at a time never needed a second thread.
    EXPECT_EQ(pool.Threads(), 1u);
  }
  {
    // A short idle time: the worker ends once it has been idle that long.
    WorkerPool pool(1ms);
    std::atomic<int> done{0};
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    EXPECT_TRUE(Eventually([&] { return done.load() == 1 && pool.Threads() == 0; }));
  }
}

TEST(WorkerPoolTest, TasksBeyondTheWorkersWaitAndBeyondTheQueueAreRefused) {
  WorkerPool pool(WorkerPool::Limits{2, 2, 30s});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> done{0};
  auto blocked = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++done;
  };
  // Two tasks block the two workers and two fill the queue, so a fifth is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit(blocked)) << i;
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Queued(), 2u);
  EXPECT_FALSE(pool.Submit(blocked));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The queued tasks ran on the two workers; no third thread was started.
  EXPECT_TRUE(Eventually([&] { return done.load() == 4 && pool.Idle() == 2; }));
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(pool.Queued(), 0u);
  EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 5; }));
}

TEST(WorkerPoolTest, AThrowingTaskLeavesThePoolWorking) {
  WorkerPool pool;
  std::atomic<int> done{0};
  // An int is not a std::exception, so only a catch-all handler stops it; escaping the thread, it
  // would end the process.
  ASSERT_TRUE(pool.Submit([] { throw 1; }));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done.load() == 1; }));
}

}  // namespace
}  // namespace quill::http
