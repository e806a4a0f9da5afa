// The token bucket that guards the metrics path: at most `size` tokens, the
// bucket starts full and regains one token per interval. Ticks are counted
// from the limiter's creation (the first one a full interval after it), and a
// full bucket drops the tick, so idle time builds no extra credit.
//
// The bucket is one atomic counter refilled lazily: `Get` works out how many
// ticks have passed on a monotonic clock and takes a token with a single
// compare-and-swap. Nothing is queued and no refill thread runs, so creation
// costs the same for any size and `Get` never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace quill::ratelimit {

// The fixed error values, each made once and returned as that same value.
const Error& ErrSizeNotPositive();  // "limit must be greater than zero"
const Error& ErrInvalidLimit();     // "invalid limit"
const Error& ErrRateLimited();      // "rate limited"

class RateLimiter {
 public:
  // Prefer NewRateLimiter, which checks the arguments.
  RateLimiter(Duration interval, int64_t size, std::shared_ptr<const Clock> clock);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token without waiting: success when one was available at this
  // moment, ErrRateLimited() otherwise. Safe from any number of threads.
  [[nodiscard]] Status Get();

  // The tokens available right now (a snapshot, for diagnostics and tests).
  int64_t Available() const;

  Duration Interval() const { return limit_; }
  int64_t Size() const { return size_; }

 private:
  // Ticks since creation according to the clock, never negative.
  int64_t ticks() const;

  const Duration limit_;
  const int64_t size_;
  const std::shared_ptr<const Clock> clock_;
  const int64_t createdNs_;
  // The bucket's content at tick T is min(size, T - used_). A take at tick T
  // sets used_ to max(used_, T - size) + 1: the max drops the ticks that met
  // a full bucket, the +1 is the token taken. used_ only grows, by at least
  // one per take, and never beyond T, so the takes up to tick T number at
  // most size + T whatever the interleaving of threads.
  std::atomic<int64_t> used_;
};

// Makes a limiter with a full bucket of `size` tokens and one new token per
// `interval`, counting ticks on the clock's steady time (the system's clock
// when none is given). Fails with ErrSizeNotPositive() when size <= 0 (checked first),
// then with ErrInvalidLimit() when interval <= 0.
[[nodiscard]] Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size);
[[nodiscard]] Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size,
                                                                  std::shared_ptr<const Clock> clock);

}  // namespace quill::ratelimit
