// Where every thread of the service starts. The service makes one factory at
// set-up and hands it to whatever needs threads (the network threads, the
// workers, the read helpers, the memory trimmer, the signal watcher), so that
// all threads are started, and named, in one place; tests hand in a factory
// that records what was started.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quill {

// A started thread: joined or detached by its owner before it is dropped,
// as a std::thread.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::thread t) : t_(std::move(t)) {}

  bool Joinable() const { return t_.joinable(); }
  std::thread::id Id() const { return t_.get_id(); }
  void Join() { t_.join(); }
  void Detach() { t_.detach(); }

 private:
  std::thread t_;
};

class ThreadFactory {
 public:
  virtual ~ThreadFactory() = default;
  // Starts routine on a new thread called name (the system keeps its first
  // 15 bytes, shown in /proc/PID/task/TID/comm). Throws std::system_error
  // when no thread can be started, as std::thread does.
  virtual Thread CreateThread(std::string name, std::function<void()> routine) = 0;
};

// The factory of real threads; one shared object that lives as long as the
// process.
std::shared_ptr<ThreadFactory> SystemThreads();

}  // namespace quill
