// A clock the test moves by hand, for whatever takes a quill::Clock (the rate
// limiter, the log rotator): one simulated time for both of its readings.
// Readings and moves are safe from any number of threads.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/duration.h"

namespace quill::testsupport {

class FakeClock final : public Clock {
 public:
  // Where the two readings start unless a test says otherwise.
  static constexpr int64_t kSteadyStart = 1'000'000'000;
  static constexpr WallTime kWallStart{1741915613, 0};

  explicit FakeClock(int64_t steadyStart = kSteadyStart, WallTime wallStart = kWallStart)
      : steady_(steadyStart), wall_(wallStart) {}

  int64_t SteadyNs() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  WallTime Wall() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  // Moves both readings by ns (back when negative).
  void Advance(int64_t ns) {
    std::lock_guard lock(mu_);
    steady_ += ns;
    int64_t nsec = wall_.nsec + ns % kSecond;
    int64_t sec = wall_.sec + ns / kSecond;
    if (nsec < 0) {
      nsec += kSecond;
      --sec;
    } else if (nsec >= kSecond) {
      nsec -= kSecond;
      ++sec;
    }
    wall_ = WallTime{sec, static_cast<int32_t>(nsec)};
  }

 private:
  mutable std::mutex mu_;
  int64_t steady_;
  WallTime wall_;
};

}  // namespace quill::testsupport
