#include "base/trimmer.h"

#include <malloc.h>

#include <system_error>

namespace quill {
namespace {
constexpr int64_t kSpacing = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
// Memory freed outside scrapes that is worth a trim.
constexpr size_t kTrimAfterReleased = 1024 * 1024;

void trimAll() { malloc_trim(0); }
}  // namespace

MemoryTrimmer::MemoryTrimmer(std::shared_ptr<const Clock> clock, void (*trim)())
    : clock_(clock ? std::move(clock) : SystemClock()), trim_(trim) {}

MemoryTrimmer& MemoryTrimmer::Process() {
  static MemoryTrimmer* t = new MemoryTrimmer(SystemClock(), trimAll);
  return *t;
}

void MemoryTrimmer::Start(ThreadFactory& threads, void (*settled)(), std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  try {
    threads.CreateThread("mem-trim", [this, settled, after] { run(settled, after); }).Detach();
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

void MemoryTrimmer::waitFor(std::unique_lock<std::mutex>& lock, int64_t ns) {
  // The clock decides when the time is up; the wait for it is the kernel's,
  // on real time. A wake-up that comes early (a notify, or a clock that
  // moves otherwise than real time) only makes the caller look again.
  cv_.wait_for(lock, std::chrono::nanoseconds(ns));
}

void MemoryTrimmer::run(void (*settled)(), std::chrono::milliseconds after) {
  std::unique_lock lock(mu_);
  if (settled != nullptr) {
    const int64_t at = clock_->SteadyNs() + std::chrono::nanoseconds(after).count();
    for (int64_t now = clock_->SteadyNs(); now < at; now = clock_->SteadyNs()) waitFor(lock, at - now);
    if (inFlight_ == 0) {
      lock.unlock();
      settled();
      lock.lock();
    }
  }
  for (;;) {
    cv_.wait(lock, [this] { return (pending_ || followUp_) && inFlight_ == 0; });
    const int64_t now = clock_->SteadyNs();
    if (trimmed_ && now < last_ + kSpacing) {
      // Too soon after the last trim: wait for the spacing, then look again
      // whether scrapes are still quiet.
      waitFor(lock, last_ + kSpacing - now);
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
    trim_();
    lock.lock();
  }
}

}  // namespace quill
