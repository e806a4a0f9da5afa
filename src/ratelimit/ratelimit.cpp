#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <utility>

namespace quill::ratelimit {

// The error values are never destroyed: a request still being served when
// the process exits may use them.
const Error& ErrSizeNotPositive() {
  static const Error* err = new Error("limit must be greater than zero");
  return *err;
}

const Error& ErrInvalidLimit() {
  static const Error* err = new Error("invalid limit");
  return *err;
}

const Error& ErrRateLimited() {
  static const Error* err = new Error("rate limited");
  return *err;
}

RateLimiter::RateLimiter(Duration interval, int64_t size, std::shared_ptr<const Clock> clock)
    : limit_(interval),
      size_(size),
      clock_(std::move(clock)),
      createdNs_(clock_->SteadyNs()),
      // At tick 0 the bucket holds min(size, 0 - used_) = size: it starts full.
      used_(-size) {}

int64_t RateLimiter::ticks() const {
  const int64_t now = clock_->SteadyNs();
  if (now <= createdNs_) return 0;
  // Unsigned difference: cannot overflow even for far-apart readings.
  const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(createdNs_);
  return static_cast<int64_t>(elapsed / static_cast<uint64_t>(limit_.ns));
}

Status RateLimiter::Get() {
  const int64_t t = ticks();
  int64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Available = min(size, t - used) >= 1  <=>  used < t (size is positive).
    if (used >= t) return tl::unexpected(ErrRateLimited());
    // t - size_ cannot overflow: t >= 0 and size_ > 0. The result is <= t.
    const int64_t next = std::max(used, t - size_) + 1;
    // Correctness rests on the atomicity of this one read-modify-write, so
    // no ordering with other memory is needed.
    if (used_.compare_exchange_weak(used, next, std::memory_order_relaxed)) return {};
  }
}

int64_t RateLimiter::Available() const {
  const int64_t t = ticks();
  const int64_t used = used_.load(std::memory_order_relaxed);
  if (used >= t) return 0;
  // t - used may exceed int64 when size is huge; compare before subtracting.
  if (used < t - size_) return size_;
  return t - used;
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size) {
  return NewRateLimiter(interval, size, SystemClock());
}

Result<std::shared_ptr<RateLimiter>> NewRateLimiter(Duration interval, int64_t size,
                                                    std::shared_ptr<const Clock> clock) {
  if (size <= 0) return tl::unexpected(ErrSizeNotPositive());
  if (interval.ns <= 0) return tl::unexpected(ErrInvalidLimit());
  if (!clock) clock = SystemClock();
  return std::make_shared<RateLimiter>(interval, size, std::move(clock));
}

}  // namespace quill::ratelimit
