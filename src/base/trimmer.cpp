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
  MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  try {
    threads.CreateThread("mem-trim", [this, settled, after] { run(settled, after); }).Detach();
  } catch (const std::system_error&) {
    // No thread: memory is simply kept for the next scrape.
  }
}

void MemoryTrimmer::Begin() {
  MutexLock lock(mu_);
  ++inFlight_;
}

void MemoryTrimmer::End(bool large) {
  MutexLock lock(mu_);
  --inFlight_;
  if (large) pending_ = true;
  if (!pending_ || inFlight_ > 0) return;
  cv_.NotifyOne();
}

void MemoryTrimmer::Released(size_t bytes) {
  MutexLock lock(mu_);
  released_ += bytes;
  if (released_ < kTrimAfterReleased) return;
  pending_ = true;
  if (inFlight_ == 0) cv_.NotifyOne();
}

void MemoryTrimmer::waitFor(int64_t ns) {
  // The clock decides when the time is up; the wait for it is the kernel's,
  // on real time. A wake-up that comes early (a notify, or a clock that
  // moves otherwise than real time) only makes the caller look again.
  cv_.WaitFor(mu_, std::chrono::nanoseconds(ns));
}

void MemoryTrimmer::run(void (*settled)(), std::chrono::milliseconds after) {
  MutexLock lock(mu_);
  if (settled != nullptr) {
    const int64_t at = clock_->SteadyNs() + std::chrono::nanoseconds(after).count();
    for (int64_t now = clock_->SteadyNs(); now < at; now = clock_->SteadyNs()) waitFor(at - now);
    if (inFlight_ == 0) {
      lock.Unlock();
      settled();
      lock.Lock();
    }
  }
  for (;;) {
    while (!((pending_ || followUp_) && inFlight_ == 0)) cv_.Wait(mu_);
    const int64_t now = clock_->SteadyNs();
    if (trimmed_ && now < last_ + kSpacing) {
      // Too soon after the last trim: wait for the spacing, then look again
      // whether scrapes are still quiet.
      waitFor(last_ + kSpacing - now);
      continue;
    }
    // The reply of the last scrape is freed only once it is sent, after
    // this trim: one more trim follows a second later.
    followUp_ = pending_;
    pending_ = false;
    released_ = 0;
    trimmed_ = true;
    last_ = now;
    lock.Unlock();
    trim_();
    lock.Lock();
  }
}

}  // namespace quill
