// The signal watcher and the one-shot shutdown request.
#pragma once

#include <functional>

#include "base/mutex.h"

namespace quill::app {

// A one-shot shutdown request: nothing is ever sent; closing it is the
// request, and a closed signal wakes every waiter, now and later.
class ShutdownSignal {
 public:
  void Close() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);
  bool Closed() const EXCLUDES(mu_);
  // How often Close was called (the service calls it once, through Exit).
  int CloseCount() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int closes_ GUARDED_BY(mu_) = 0;
};

// Ignores SIGPIPE for the whole process, as a service manager does for its
// services: a write to a pipe or socket whose reader has gone then fails
// with EPIPE (output that is lost) instead of ending the process. Call it
// before any thread starts.
void IgnoreBrokenPipes();

// Catches SIGINT and SIGTERM from now on, and SIGHUP too when `hangup` is
// set; before this call they keep their default effect. Returns false when
// the signals could not be caught.
bool CatchSignals(bool hangup = false);

// Waits for one caught SIGINT or SIGTERM, logs it, calls exit once and
// returns. Runs on a thread of its own, after CatchSignals. The watcher then
// takes no further signal: a second SIGINT or SIGTERM during the stop is
// ignored. A caught SIGHUP calls `hangup` (when given) and the wait goes on.
void HandleSignals(const std::function<void()>& exit, const std::function<void()>& hangup = {});

// The conventional description of a signal ("interrupt", "terminated").
const char* SignalDescription(int sig);

}  // namespace quill::app
