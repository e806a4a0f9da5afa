// The pool of threads that run request handlers away from the network
// threads, so a handler that blocks (a read of a FIFO with no writer) holds
// only its own request. The pool grows on demand: a task goes to an idle
// worker if there is one, else to a new thread; a worker that stays idle
// for a while ends. Threads are detached, so a stuck handler never keeps
// anyone from finishing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quill::http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  // Lets idle workers go at once; busy ones end after their task. Never
  // waits for a running task.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker. Returns false when no thread could be started
  // and no worker is idle; the task is then dropped.
  bool Submit(Task task);

  // Workers alive now, and of those the ones waiting for a task.
  size_t Threads() const;
  size_t Idle() const;

 private:
  struct state;
  // The loop of one worker thread, starting with its first task.
  static void work(const std::shared_ptr<state>& s, Task task);

  std::shared_ptr<state> s_;
};

}  // namespace quill::http
