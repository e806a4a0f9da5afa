// Helper threads that join in the reads of large scrapes. The service makes
// one pool at set-up and lends it to its file collectors; the threads are
// started on first need and wait for work between scrapes, so that a scrape
// pays no thread start or exit.
//
// Each helper works with a descriptor table of its own, empty but for the
// standard streams: its opens and closes then contend with no other thread
// and take the kernel's single-owner fast paths, and no descriptor the rest
// of the process closes (a client's socket) is ever held open by a helper.
// A task therefore uses only descriptors it opens itself. Where the system
// cannot give a helper such a table, the helper shares the process's.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_factory.h"

namespace quill::collect {

class HelperPool {
 public:
  // A task offered to the helpers: taken by one, or withdrawn by its owner.
  class Ticket {
   public:
    explicit Ticket(std::function<void()> task) : task_(std::move(task)) {}
    // Whether the task was withdrawn (by Offer, when every helper was busy,
    // or by Settle): then it never runs.
    bool Withdrawn() const { return state_.load() == kWithdrawn; }

   private:
    friend class HelperPool;
    enum : int { kQueued, kRunning, kDone, kWithdrawn };
    std::function<void()> task_;
    std::atomic<int> state_{kQueued};
    // Guards no member: it pairs the wait for kDone with its setting.
    Mutex mu_;
    CondVar cv_;
  };

  // How many helpers the service's pool has: one per core beyond the
  // first, at most three (reads of one scrape contend in the kernel beyond
  // that).
  static size_t DefaultSize();

  // At most `helpers` threads, started by threads as tasks come.
  explicit HelperPool(size_t helpers, std::shared_ptr<ThreadFactory> threads = SystemThreads())
      : max_(helpers), factory_(threads ? std::move(threads) : SystemThreads()) {}
  // Lets the helpers finish their tasks, then ends them: it waits for a
  // helper held in a blocked read, so the service never destroys its pool.
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Offers task to a free helper, starting one when none is free and the
  // pool is not full; when every helper is busy the task is withdrawn at
  // once. A task may thus never run: its owner does it then.
  std::shared_ptr<Ticket> Offer(std::function<void()> task) EXCLUDES(mu_);

  // Withdraws the task when no helper has taken it yet, else waits until
  // it has run. After Settle the task is never started.
  static void Settle(Ticket& t);

 private:
  void run() EXCLUDES(mu_);
  // Gives the calling thread a descriptor table of its own, holding only the
  // standard streams; where that is not to be had, the thread keeps the
  // process's table as it is. True when the table is the thread's own.
  static bool ownDescriptorTable();

  const size_t max_;
  const std::shared_ptr<ThreadFactory> factory_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::shared_ptr<Ticket>> queue_ GUARDED_BY(mu_);
  std::vector<Thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quill::collect
