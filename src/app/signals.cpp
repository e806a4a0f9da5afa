#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "log/log.h"

namespace quill::app {

void ShutdownSignal::Close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
    ++closes_;
  }
  cv_.NotifyAll();
}

void ShutdownSignal::Wait() {
  MutexLock lk(mu_);
  while (!closed_) cv_.Wait(mu_);
}

int ShutdownSignal::CloseCount() const {
  MutexLock lk(mu_);
  return closes_;
}

bool ShutdownSignal::Closed() const {
  MutexLock lk(mu_);
  return closed_;
}

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

namespace {

// The self-pipe that carries a caught signal to the watcher thread: a
// signal handler may only do async-signal-safe work, so it writes the
// signal number and the watcher does the rest.
int gSignalPipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool CatchSignals(bool hangup) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (gSignalPipe[0] < 0) {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
      log::Errorf("signal watcher: %v", ErrnoText(errno));
      return false;
    }
    // The handler must never block, even if signals pile up unread.
    ::fcntl(gSignalPipe[1], F_SETFL, ::fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  if (hangup) ::sigaction(SIGHUP, &sa, nullptr);
  return true;
}

void HandleSignals(const std::function<void()>& exit, const std::function<void()>& hangup) {
  if (!CatchSignals(static_cast<bool>(hangup))) return;
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(gSignalPipe[0], &b, 1);
    if (n == 1) {
      if (b != SIGHUP) break;
      if (hangup) hangup();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  // From here on a further SIGINT or SIGTERM is ignored: the stop runs to
  // its end within its one-second deadline.
  log::Infof("service received signal: %v", SignalDescription(b));
  exit();
}

}  // namespace quill::app
