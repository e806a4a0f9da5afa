// The trimmer's one-off step once the service has settled: run once, on
// the trimmer's thread, and never again for a later start; and the spacing
// of its trims, on a clock the test moves.
#include "base/trimmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "support/fake_clock.h"
#include "support/thread_factory.h"
#include "support/wait.h"

namespace quill {
namespace {

std::atomic<int> settledCalls{0};
std::atomic<bool> settledOnOwnThread{false};
std::thread::id starter;

TEST(MemoryTrimmer, GivesBackWhatStartingTouchedOnceAfterItSettles) {
  starter = std::this_thread::get_id();
  testsupport::RecordingThreadFactory threads;
  MemoryTrimmer::Process().Start(
      threads,
      [] {
        settledOnOwnThread = std::this_thread::get_id() != starter;
        settledCalls.fetch_add(1);
        ReleaseStartupMemory();
      },
      std::chrono::milliseconds(20));
  ASSERT_TRUE(testsupport::Eventually([] { return settledCalls.load() == 1; }));
  EXPECT_TRUE(settledOnOwnThread.load());
  // A second start changes nothing, and scrapes that come and go only trim.
  MemoryTrimmer::Process().Start(
      threads, [] { settledCalls.fetch_add(100); }, std::chrono::milliseconds(0));
  MemoryTrimmer::Process().Begin();
  MemoryTrimmer::Process().End(true);
  MemoryTrimmer::Process().Begin();
  MemoryTrimmer::Process().End(false);
  EXPECT_EQ(settledCalls.load(), 1);
  EXPECT_EQ(threads.Names(), std::vector<std::string>{"mem-trim"});
}

// The steady readings of the fake clock at each trim of the spaced trimmer.
std::shared_ptr<testsupport::FakeClock> spacedClock = std::make_shared<testsupport::FakeClock>();
std::mutex trimsMu;
std::vector<int64_t> trims;

std::vector<int64_t> trimsSoFar() {
  std::lock_guard lock(trimsMu);
  return trims;
}

TEST(MemoryTrimmer, TrimsAtMostOnceASecondOnItsClock) {
  // Never destroyed: its thread lives on after the test.
  auto* t = new MemoryTrimmer(spacedClock, [] {
    std::lock_guard lock(trimsMu);
    trims.push_back(spacedClock->SteadyNs());
  });
  t->Start(*SystemThreads());
  const int64_t t0 = spacedClock->SteadyNs();
  // A large scrape ends: a trim at once.
  t->Begin();
  t->End(true);
  ASSERT_TRUE(testsupport::Eventually([] { return !trimsSoFar().empty(); }));
  // Another ends at once; its trim (and the follow-up of the first) waits
  // for the clock to pass a second after the last trim. Each step of the
  // clock is followed by a large scrape that wakes the trimmer to look.
  for (int64_t step : {int64_t{500'000'000}, int64_t{499'999'999}, int64_t{1}}) {
    spacedClock->Advance(step);
    t->Begin();
    t->End(true);
  }
  ASSERT_TRUE(testsupport::Eventually([] { return trimsSoFar().size() >= 2; }));
  // Trimmed then; the follow-up waits for the next second.
  spacedClock->Advance(kSecond);
  t->Begin();
  t->End(false);
  t->Released(2 * 1024 * 1024);
  ASSERT_TRUE(testsupport::Eventually([] { return trimsSoFar().size() >= 3; }));
  const std::vector<int64_t> got = trimsSoFar();
  EXPECT_EQ(got[0], t0);
  EXPECT_EQ(got[1], t0 + kSecond);
  EXPECT_EQ(got[2], t0 + 2 * kSecond);
}

}  // namespace
}  // namespace quill
