#include "collect/helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait.h"

namespace quill::collect {
namespace {

using testsupport::Eventually;
using testsupport::Gate;

TEST(HelperPoolTest, ATakenTaskRunsElsewhereAndSettleWaitsForIt) {
  HelperPool pool(1);
  Gate started, release;
  std::atomic<bool> released{false};
  std::thread::id ranOn;
  auto t = pool.Offer([&] {
    ranOn = std::this_thread::get_id();
    started.Open();
    release.Wait();
  });
  ASSERT_TRUE(started.Wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    release.Open();
  });
  HelperPool::Settle(*t);
  // Settle returned only once the task had finished.
  EXPECT_TRUE(released.load());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  releaser.join();

  // The same helper serves later tasks once it is free again; until then
  // an offer is withdrawn at once. An offer that was queued is waited for
  // until the helper has taken it, so Settle then waits for it to finish.
  std::atomic<int> runs{0};
  EXPECT_TRUE(Eventually([&] {
    Gate taken;
    auto again = pool.Offer([&] {
      taken.Open();
      ++runs;
    });
    if (again->Withdrawn()) return false;
    EXPECT_TRUE(taken.Wait());
    HelperPool::Settle(*again);
    return true;
  }));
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
  Gate started, release;
  auto busy = one.Offer([&] {
    started.Open();
    release.Wait();
  });
  ASSERT_TRUE(started.Wait());
  auto late = one.Offer([&] { ++runs; });
  HelperPool::Settle(*late);
  release.Open();
  HelperPool::Settle(*busy);
  auto after = one.Offer([&] { runs += 10; });
  HelperPool::Settle(*after);  // taken or withdrawn, but settled either way
  // A later task that runs on the one helper was queued behind the settled
  // one: by then the helper has passed the settled one, and run it only if
  // it was not withdrawn.
  Gate probed;
  EXPECT_TRUE(Eventually([&] {
    auto probe = one.Offer([&] { probed.Open(); });
    if (probe->Withdrawn()) return false;
    EXPECT_TRUE(probed.Wait());
    HelperPool::Settle(*probe);
    return true;
  }));
  EXPECT_EQ(runs.load(), after->Withdrawn() ? 0 : 10);
}

TEST(HelperPoolTest, HelpersHoldNoDescriptorOfTheProcess) {
#ifdef QUILL_SHARED_DESCRIPTOR_TABLE
  GTEST_SKIP() << "this build keeps the helpers in the process's descriptor table "
                  "(ThreadSanitizer cannot follow a thread into a table of its own)";
#endif
  // A pipe made before the helper starts: once this thread closes the write
  // end, the read end sees the end of the stream, which it would not while a
  // helper's table still held a copy of the write end.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HelperPool pool(1);
  std::atomic<int> helperSaw{-2};
  // Offered until the starting helper can take it; once queued, it is left
  // to the helper until it has run.
  (void)Eventually([&] {
    auto t = pool.Offer([&] {
      // The helper cannot use the process's descriptors, but opens its own.
      helperSaw = ::fcntl(fds[1], F_GETFD) == -1 && errno == EBADF ? 1 : 0;
      const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (own < 0) helperSaw = -1;
      if (own >= 0) ::close(own);
    });
    if (t->Withdrawn()) return false;
    EXPECT_TRUE(Eventually([&] { return helperSaw.load() != -2; }));
    HelperPool::Settle(*t);
    return true;
  });
  EXPECT_EQ(helperSaw.load(), 1);
  ASSERT_EQ(::close(fds[1]), 0);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace quill::collect
