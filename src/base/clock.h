// The two clocks the service reads: a steady one for intervals (the rate
// limiter's ticks) and the wall clock for time stamps and the ages of files
// (log rotation). Whoever measures time takes a Clock, so that tests hand
// in one they move by hand.
#pragma once

#include <cstdint>
#include <memory>

namespace quill {

struct WallTime {
  int64_t sec = 0;   // seconds since the epoch
  int32_t nsec = 0;  // 0..999999999
};

// The wall clock of the system, read directly.
WallTime Now();

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds on a clock that never goes back; its zero is arbitrary.
  virtual int64_t SteadyNs() const = 0;
  // The wall-clock time, which may jump when the system's clock is set.
  virtual WallTime Wall() const = 0;
};

// The system's clocks (std::chrono::steady_clock and Now()); one shared
// object that lives as long as the process.
std::shared_ptr<const Clock> SystemClock();

}  // namespace quill
