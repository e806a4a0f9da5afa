#include "collect/helpers.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "collect/batch_read.h"

namespace quill::collect {

size_t HelperPool::DefaultSize() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min<size_t>(cores - 1, 3) : 0;
}

std::shared_ptr<HelperPool::Ticket> HelperPool::Offer(std::function<void()> task) {
  auto t = std::make_shared<Ticket>(std::move(task));
  MutexLock lock(mu_);
  // Queued only for a helper that is free (or starting): when all are busy,
  // say one blocked in a slow read, the task is withdrawn at once rather
  // than left to pile up behind it.
  bool taker = idle_ > queue_.size();
  if (!taker && threads_.size() < max_) {
    try {
      threads_.push_back(factory_->CreateThread("read-helper", [this] { run(); }));
      taker = true;
    } catch (const std::system_error&) {
      // No thread to be had: the owner does the task.
    }
  }
  if (!taker) {
    t->state_.store(Ticket::kWithdrawn);
    return t;
  }
  queue_.push_back(t);
  cv_.NotifyOne();
  return t;
}

HelperPool::~HelperPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (Thread& t : threads_) t.Join();
}

void HelperPool::Settle(Ticket& t) {
  int seen = Ticket::kQueued;
  if (t.state_.compare_exchange_strong(seen, Ticket::kWithdrawn) || seen == Ticket::kWithdrawn) return;
  MutexLock lock(t.mu_);
  while (t.state_.load() != Ticket::kDone) t.cv_.Wait(t.mu_);
}

bool HelperPool::ownDescriptorTable() {
  // Builds for ThreadSanitizer, which cannot follow a thread into a table of
  // its own, keep the process's table.
#ifndef QUILL_SHARED_DESCRIPTOR_TABLE
  // Closing every inherited descriptor must be possible before the table is
  // copied: a copy that kept them would hold sockets open. An empty range
  // probes close_range without closing anything.
  if (::syscall(SYS_close_range, ~0U, ~0U, 0) != 0) return false;
  if (::unshare(CLONE_FILES) != 0) return false;
  (void)::syscall(SYS_close_range, 3U, ~0U, 0);
  return true;
#else
  return false;
#endif
}

void HelperPool::run() {
  // The process's rings are out of reach of a table of the thread's own:
  // the helper then reads through a ring of its own, kept from task to task
  // (making and closing one for each scrape costs more than it saves).
  std::optional<BatchReader::OwnRingOnThisThread> ring;
  if (ownDescriptorTable()) ring.emplace();
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
    --idle_;
    if (queue_.empty()) return;  // stopping, with nothing left to do
    std::shared_ptr<Ticket> t = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    int queued = Ticket::kQueued;
    if (t->state_.compare_exchange_strong(queued, Ticket::kRunning)) {
      t->task_();
      {
        MutexLock done(t->mu_);
        t->state_.store(Ticket::kDone);
      }
      t->cv_.NotifyAll();
    }
    t.reset();
    lock.Lock();
  }
}

}  // namespace quill::collect
