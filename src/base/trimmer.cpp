#include "base/trimmer.h"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace quill {
namespace {
constexpr auto kSpacing = std::chrono::seconds(1);
// Memory freed outside scrapes that is worth a trim.
constexpr size_t kTrimAfterReleased = 1024 * 1024;
}  // namespace

MemoryTrimmer& MemoryTrimmer::Process() {
  static MemoryTrimmer* t = new MemoryTrimmer;
  return *t;
}

void MemoryTrimmer::Start(void (*settled)(), std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  try {
    std::thread([this, settled, after] { run(settled, after); }).detach();
  } catch (const std::system_error&) {
    // No thread: memory is simply kept for the next scrape.
  }
}

void MemoryTrimmer::Begin() {
  std::lock_guard lock(mu_);
  ++inFlight_;
}

void MemoryTrimmer::End(bool large) {
  std::lock_guard lock(mu_);
  --inFlight_;
  if (large) pending_ = true;
  if (!pending_ || inFlight_ > 0) return;
  cv_.notify_one();
}

void MemoryTrimmer::Released(size_t bytes) {
  std::lock_guard lock(mu_);
  released_ += bytes;
  if (released_ < kTrimAfterReleased) return;
  pending_ = true;
  if (inFlight_ == 0) cv_.notify_one();
}

void MemoryTrimmer::run(void (*settled)(), std::chrono::milliseconds after) {
  std::unique_lock lock(mu_);
  if (settled != nullptr) {
    const auto at = std::chrono::steady_clock::now() + after;
    while (std::chrono::steady_clock::now() < at) cv_.wait_until(lock, at);
    if (inFlight_ == 0) {
      lock.unlock();
      settled();
      lock.lock();
    }
  }
  for (;;) {
    cv_.wait(lock, [this] { return (pending_ || followUp_) && inFlight_ == 0; });
    const auto now = std::chrono::steady_clock::now();
    if (trimmed_ && now < last_ + kSpacing) {
      // Too soon after the last trim: wait for the spacing, then look again
      // whether scrapes are still quiet.
      cv_.wait_until(lock, last_ + kSpacing);
      continue;
    }
    // The reply of the last scrape is freed only once it is sent, after
    // this trim: one more trim follows a second later.
    followUp_ = pending_;
    pending_ = false;
    released_ = 0;
    trimmed_ = true;
    last_ = now;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace quill
