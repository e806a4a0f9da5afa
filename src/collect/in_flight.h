// Keeps at most one read of each watched file in flight. A scrape that meets
// a read of its file still running waits for it briefly (concurrent scrapes
// of ordinary files meet often, for microseconds); a read that has run for
// long is taken as stuck, and the scrape reports that file as failed instead
// of starting a second read that would hang as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"

namespace quill::collect {

class InFlight {
 public:
  // Moments are on the steady clock's scale: that of the clock's steady
  // reading.
  using Clock = std::chrono::steady_clock;

  // A read in flight for this long is stuck: its file was not answering.
  static constexpr std::chrono::milliseconds kStuckAfter{1000};

  // Files 0 to n-1, the ages of reads told by clock (the system's when none
  // is given); stuckAfter is for tests.
  explicit InFlight(size_t n, std::chrono::nanoseconds stuckAfter = kStuckAfter,
                    std::shared_ptr<const quill::Clock> clock = nullptr);

  // Claims file i for a read. When a read of it is in flight, waits until
  // that read ends, but not beyond the moment it turns stuck nor beyond
  // until; false when the file is still claimed then.
  [[nodiscard]] bool Claim(size_t i, Clock::time_point until = Clock::time_point::max());
  // Ends the read of file i claimed before.
  void Release(size_t i);

 private:
  int64_t now() const { return clock_->SteadyNs(); }

  const std::chrono::nanoseconds stuckAfter_;
  const std::shared_ptr<const quill::Clock> clock_;
  // When the read in flight of each file began (monotonic clock ticks), or
  // 0 when none is.
  std::unique_ptr<std::atomic<int64_t>[]> started_;
  std::atomic<int> waiters_{0};
  // Guards no member: it pairs a waiter's look with its wait (see Release).
  Mutex mu_;
  CondVar cv_;
};

}  // namespace quill::collect
