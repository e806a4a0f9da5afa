// The annotated locks: every wait of CondVar hands its mutex back held,
// whether it was woken or its time was up, and says which; MutexLock lets
// its mutex go and takes it again in between, and holds it to its end.
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/wait.h"

namespace quill {
namespace {

// Whether another thread finds mu taken.
bool heldElsewhere(Mutex& mu) {
  bool held = false;
  std::thread([&] {
    if (mu.TryLock()) {
      mu.Unlock();
    } else {
      held = true;
    }
  }).join();
  return held;
}

enum class waitKind { wait, waitFor, waitUntil };

bool waitOnce(waitKind kind, CondVar& cv, Mutex& mu, std::chrono::nanoseconds bound) REQUIRES(mu) {
  switch (kind) {
    case waitKind::wait: cv.Wait(mu); return true;
    case waitKind::waitFor: return cv.WaitFor(mu, bound);
    case waitKind::waitUntil: return cv.WaitUntil(mu, std::chrono::steady_clock::now() + bound);
  }
  return false;
}

TEST(CondVar, EveryWaitReturnsWithTheMutexHeld) {
  struct tc {
    const char* name;
    waitKind kind;
    bool notified;  // else the time is up at once
  };
  const tc cases[] = {
      {"Wait, notified", waitKind::wait, true},           {"WaitFor, notified", waitKind::waitFor, true},
      {"WaitUntil, notified", waitKind::waitUntil, true}, {"WaitFor, time up", waitKind::waitFor, false},
      {"WaitUntil, time up", waitKind::waitUntil, false},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    CondVar cv;
    bool ready = false;
    bool woken = false;
    std::thread notifier;
    {
      MutexLock lock(mu);
      if (c.notified) {
        // It can set ready only while the wait below has let the mutex go.
        notifier = std::thread([&] {
          MutexLock l(mu);
          ready = true;
          cv.NotifyAll();
        });
        while (!ready) woken = waitOnce(c.kind, cv, mu, testsupport::kWaitBound);
      } else {
        woken = waitOnce(c.kind, cv, mu, std::chrono::nanoseconds(0));
      }
      EXPECT_TRUE(heldElsewhere(mu));
    }
    EXPECT_FALSE(heldElsewhere(mu));
    if (notifier.joinable()) notifier.join();
    EXPECT_EQ(woken, c.notified);
  }
}

TEST(MutexLock, LetsGoAndTakesAgainInBetween) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_TRUE(heldElsewhere(mu));
    lock.Unlock();
    EXPECT_FALSE(heldElsewhere(mu));
    lock.Lock();
    EXPECT_TRUE(heldElsewhere(mu));
  }
  EXPECT_FALSE(heldElsewhere(mu));
}

}  // namespace
}  // namespace quill
