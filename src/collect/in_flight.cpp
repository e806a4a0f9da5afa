#include "collect/in_flight.h"

#include <algorithm>

namespace quill::collect {

InFlight::InFlight(size_t n, std::chrono::nanoseconds stuckAfter, std::shared_ptr<const quill::Clock> clock)
    : stuckAfter_(stuckAfter),
      clock_(clock ? std::move(clock) : SystemClock()),
      started_(std::make_unique<std::atomic<int64_t>[]>(n)) {
  for (size_t i = 0; i < n; ++i) started_[i].store(0, std::memory_order_relaxed);
}

bool InFlight::Claim(size_t i, Clock::time_point until) {
  std::atomic<int64_t>& s = started_[i];
  int64_t seen = 0;
  // The clock is never at 0 once the system runs; max(1) keeps a claim
  // distinct from "free" all the same.
  if (s.compare_exchange_strong(seen, std::max<int64_t>(now(), 1))) return true;

  // Another read is in flight: wait for its end. Waiters are counted before
  // they look again, so a Release that finds none has come before that look.
  MutexLock lock(mu_);
  waiters_.fetch_add(1);
  bool claimed = false;
  for (;;) {
    seen = 0;
    if (s.compare_exchange_strong(seen, std::max<int64_t>(now(), 1))) {
      claimed = true;
      break;
    }
    const Clock::time_point stuck = Clock::time_point(std::chrono::nanoseconds(seen)) + stuckAfter_;
    const Clock::time_point end = std::min(stuck, until);
    const Clock::time_point at = Clock::time_point(std::chrono::nanoseconds(now()));
    if (at >= end) break;
    // The clock tells when to give up; the wait for that is the condition
    // variable's, on real time, and an early wake-up only looks again.
    cv_.WaitFor(mu_, end - at);
  }
  waiters_.fetch_sub(1);
  return claimed;
}

void InFlight::Release(size_t i) {
  started_[i].store(0);
  if (waiters_.load() == 0) return;
  // Under the lock, so that a waiter between its look and its wait cannot
  // miss the wake-up.
  MutexLock lock(mu_);
  cv_.NotifyAll();
}

}  // namespace quill::collect
