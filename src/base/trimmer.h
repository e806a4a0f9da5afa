// Gives the memory that large scrapes freed back to the system as soon as
// no scrape is in flight, at most once a second. A busy exporter thus keeps
// its pages for the next scrape instead of faulting them in again each time,
// and an idle one is small again right after its last scrape (and once more
// a second later, when the last reply has been sent and freed). The trim runs
// on a thread of its own, started by the service at set-up and living as
// long as the process, so that no reply waits for it. Its spacing is kept
// by the clock it is given; the waits themselves are real ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_factory.h"

namespace quill {

class MemoryTrimmer {
 public:
  // The process's trimmer. Never destroyed: its thread may still wait when
  // the process ends.
  static MemoryTrimmer& Process();

  // A trimmer of its own, for tests: spaced by clock, giving memory back
  // with trim. Like the process's, it must outlive its thread: never
  // destroy one that was started.
  MemoryTrimmer(std::shared_ptr<const Clock> clock, void (*trim)());

  // Starts the trimming thread (once; later calls do nothing). Until it
  // runs, or when no thread could be started, freed memory is simply kept
  // for the next scrape. With settled set, the thread first waits that
  // long and then, unless a scrape is in flight, calls it once: starting to
  // serve (the listener, the network threads, the first log lines) touches
  // code that a quiet service holds on to for nothing.
  // The thread comes from threads.
  void Start(ThreadFactory& threads, void (*settled)() = nullptr,
             std::chrono::milliseconds after = std::chrono::milliseconds(0)) EXCLUDES(mu_);

  // A scrape begins; a scrape ends, `large` when it freed much memory.
  void Begin() EXCLUDES(mu_);
  void End(bool large) EXCLUDES(mu_);

  // Memory that was no scrape's has been freed, about `bytes` of it (the
  // state of a connection that closed, say). Once such memory adds up to a
  // megabyte since the last trim, it goes back like a large scrape's, as
  // soon as no scrape is in flight: a burst of connections that hold much
  // each is given back soon after it ends, while a connection now and then
  // leaves its little for the next one.
  void Released(size_t bytes) EXCLUDES(mu_);

 private:
  void run(void (*settled)(), std::chrono::milliseconds after) EXCLUDES(mu_);
  // Waits on cv_ for about ns of real time, or until notified.
  void waitFor(int64_t ns) REQUIRES(mu_);

  const std::shared_ptr<const Clock> clock_;
  void (*const trim_)();

  Mutex mu_;
  CondVar cv_;
  size_t inFlight_ GUARDED_BY(mu_) = 0;
  size_t released_ GUARDED_BY(mu_) = 0;    // bytes reported by Released since the last trim
  bool pending_ GUARDED_BY(mu_) = false;   // a large scrape freed memory since the last trim
  bool followUp_ GUARDED_BY(mu_) = false;  // the last trim is to be followed by another
  bool started_ GUARDED_BY(mu_) = false;
  bool trimmed_ GUARDED_BY(mu_) = false;
  int64_t last_ GUARDED_BY(mu_) = 0;  // of the last trim, on clock_'s steady reading
};

}  // namespace quill
