/*
 * Implements the Clock interface over the system's realtime and steady clocks, and hands out one
 * shared instance that holds no state.
 */
#include "base/clock.h"

#include <time.h>

#include <chrono>

namespace quill {

WallTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

namespace {

class RealClock final : public Clock {
 public:
  int64_t SteadyNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  WallTime Wall() const override { return Now(); }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Never destroyed: a thread still running at exit may read it.
  static const auto* clock = new std::shared_ptr<const Clock>(std::make_shared<RealClock>());
  // The caller gets a copy, and the static pointer's own reference keeps the count above zero.
  return *clock;
}

}  // namespace quill
