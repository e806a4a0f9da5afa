#include "http/workers.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "base/mutex.h"
#include "http/caught.h"

namespace quill::http {

// Shared by the pool and its threads; the last of them frees it.
struct WorkerPool::State {
  Mutex mu;
  CondVar cv;
  std::deque<Task> queue GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;  // workers waiting for a task
  bool closing GUARDED_BY(mu) = false;
  std::chrono::milliseconds idleTimeout;  // set before the first worker starts

  // Tasks in the queue that no idle worker is about to take.
  size_t waiting() const REQUIRES(mu) { return queue.size() - std::min(idle, queue.size()); }
};

void WorkerPool::work(const std::shared_ptr<State>& s, Task task) {
  MutexLock lock(s->mu);
  for (;;) {
    if (task) {
      lock.Unlock();
      try {
        task();
      } catch (...) {
        // A task has no one to report to (the server's tasks catch their own
        // failures, so this is a fault of the caller's): the pool goes on.
        LogCaught("worker task failed");
      }
      task = nullptr;
      lock.Lock();
    }
    if (!s->queue.empty()) {
      task = std::move(s->queue.front());
      s->queue.pop_front();
      continue;
    }
    if (s->closing) break;
    ++s->idle;
    // The idle limit is the condition variable's own timed wait, on real
    // time: no clock of the service's is read for it. It counts from here
    // across every wake-up, on the steady clock, as wait_for counts it.
    const auto until = std::chrono::steady_clock::now() + s->idleTimeout;
    while (s->queue.empty() && !s->closing) {
      if (!s->cv.WaitUntil(s->mu, until)) break;  // time is up; one last look below
    }
    const bool woken = !s->queue.empty() || s->closing;
    --s->idle;
    if (!woken) break;
  }
  --s->threads;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout)
    : WorkerPool(Limits{kScrapeWorkers, kScrapeQueue, idleTimeout}) {}

WorkerPool::WorkerPool(Limits limits, std::shared_ptr<ThreadFactory> threads, std::string name)
    : limits_(limits),
      threads_(threads ? std::move(threads) : SystemThreads()),
      name_(std::move(name)),
      s_(std::make_shared<State>()) {
  if (limits_.maxThreads == 0) limits_.maxThreads = 1;
  s_->idleTimeout = limits_.idleTimeout;
}

WorkerPool::~WorkerPool() {
  MutexLock lock(s_->mu);
  s_->closing = true;
  s_->cv.NotifyAll();
}

bool WorkerPool::Submit(Task task) {
  MutexLock lock(s_->mu);
  if (s_->idle > s_->queue.size()) {
    // A waiting worker is free for this task.
    s_->queue.push_back(std::move(task));
    s_->cv.NotifyOne();
    return true;
  }
  if (s_->threads < limits_.maxThreads) {
    auto first = std::make_shared<Task>(std::move(task));
    ++s_->threads;
    try {
      threads_->CreateThread(name_, [s = s_, first] { work(s, std::move(*first)); }).Detach();
      return true;
    } catch (const std::system_error&) {
      --s_->threads;
      if (s_->threads == 0) return false;
      // No new thread now; a running worker takes it when it is free.
      task = std::move(*first);
    }
  }
  if (s_->waiting() >= limits_.maxQueue) return false;
  s_->queue.push_back(std::move(task));
  s_->cv.NotifyOne();
  return true;
}

size_t WorkerPool::Threads() const {
  MutexLock lock(s_->mu);
  return s_->threads;
}

size_t WorkerPool::Idle() const {
  MutexLock lock(s_->mu);
  return s_->idle;
}

size_t WorkerPool::Queued() const {
  MutexLock lock(s_->mu);
  return s_->waiting();
}

}  // namespace quill::http
