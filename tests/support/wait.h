// Waiting in tests without fixed sleeps: a one-shot gate between threads,
// and polling for a condition with a deadline. Both give up after a bound
// generous enough for a loaded machine and the sanitizer builds, so that a
// broken test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quill::testsupport {

inline constexpr std::chrono::seconds kWaitBound{30};

// Opened once by one thread, waited for by others.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether the gate opened within the bound.
  bool Wait(std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Calls pred until it returns true (then true) or the bound has passed
// (then false), pausing a millisecond between calls.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace quill::testsupport
