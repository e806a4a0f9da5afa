// The trimmer's one-off step once the service has settled: run once, on
// the trimmer's thread, and never again for a later start.
#include "base/trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/memory.h"
#include "support/wait.h"

namespace quill {
namespace {

std::atomic<int> settledCalls{0};
std::atomic<bool> settledOnOwnThread{false};
std::thread::id starter;

TEST(MemoryTrimmer, GivesBackWhatStartingTouchedOnceAfterItSettles) {
  starter = std::this_thread::get_id();
  MemoryTrimmer::Process().Start(
      [] {
        settledOnOwnThread = std::this_thread::get_id() != starter;
        settledCalls.fetch_add(1);
        ReleaseStartupMemory();
      },
      std::chrono::milliseconds(20));
  ASSERT_TRUE(testsupport::Eventually([] { return settledCalls.load() == 1; }));
  EXPECT_TRUE(settledOnOwnThread.load());
  // A second start changes nothing, and scrapes that come and go only trim.
  MemoryTrimmer::Process().Start([] { settledCalls.fetch_add(100); }, std::chrono::milliseconds(0));
  MemoryTrimmer::Process().Begin();
  MemoryTrimmer::Process().End(true);
  MemoryTrimmer::Process().Begin();
  MemoryTrimmer::Process().End(false);
  EXPECT_EQ(settledCalls.load(), 1);
}

}  // namespace
}  // namespace quill
