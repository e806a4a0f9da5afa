// The pool of threads that run request handlers away from the network
// threads, so a handler that blocks (a slow read of a watched file) holds
// only its own request. The pool is bounded: a task goes to an idle worker
// if there is one, else to a new thread while fewer than the maximum run,
// else it waits in a queue of bounded length; past that it is refused, and
// the server answers 503. A worker that stays idle for a while ends.
// Threads are detached, so a stuck handler never keeps anyone from
// finishing. The service makes one pool at start and hands it to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_factory.h"

namespace quill::http {

// Scrapes that run at once. A scrape is file reads and encoding, bound by
// system calls and CPU, and scrapes that come while a read is under way
// share the next read: a worker that waits for it holds no gather of its
// own, only a piece of its reply while it encodes. Eight let eight
// scrapers at once share their reads (with fewer workers the rest wait in
// the queue and miss the read they could have joined), while one more than
// the cores keeps a slow file from holding up every scrape.
inline constexpr size_t kScrapeWorkers = 8;
// Scrapes that wait for a worker; more get 503, and the scraper tries again
// at its next interval. Prometheus servers scrape a target once per
// interval each, so a queue this long only fills under a flood.
inline constexpr size_t kScrapeQueue = 64;
// How long a worker with nothing to do stays before it ends.
inline constexpr std::chrono::seconds kWorkerIdle{30};

class WorkerPool {
 public:
  using Task = std::function<void()>;

  struct Limits {
    size_t maxThreads = kScrapeWorkers;
    size_t maxQueue = kScrapeQueue;
    std::chrono::milliseconds idleTimeout = kWorkerIdle;
  };

  // The workers are started by threads (the system's when none is given),
  // each called name.
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = kWorkerIdle);
  explicit WorkerPool(Limits limits, std::shared_ptr<ThreadFactory> threads = nullptr,
                      std::string name = "http-worker");
  // Lets idle workers go at once; busy ones end after their task. Never
  // waits for a running task.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker, or queues it for the next free one. Returns false
  // when every worker is busy and the queue is full, or when no thread can
  // be started and none runs; the task is then dropped.
  bool Submit(Task task);

  // Workers alive now, of those the ones waiting for a task, and the tasks
  // waiting for a worker.
  size_t Threads() const;
  size_t Idle() const;
  size_t Queued() const;

  const Limits& Bounds() const { return limits_; }

 private:
  struct State;
  // The loop of one worker thread, starting with its first task.
  static void work(const std::shared_ptr<State>& s, Task task);

  Limits limits_;
  std::shared_ptr<ThreadFactory> threads_;
  std::string name_;
  std::shared_ptr<State> s_;
};

}  // namespace quill::http
