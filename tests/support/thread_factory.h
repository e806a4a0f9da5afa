// A thread factory for tests: starts real threads, through the system's
// factory, and records the name of each one it started.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_factory.h"

namespace quill::testsupport {

class RecordingThreadFactory final : public ThreadFactory {
 public:
  Thread CreateThread(std::string name, std::function<void()> routine) override {
    {
      std::lock_guard lock(mu_);
      names_.push_back(name);
    }
    return SystemThreads()->CreateThread(std::move(name), std::move(routine));
  }

  // The names of the threads started so far, in the order they started.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // How many threads called name were started.
  size_t Started(const std::string& name) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace quill::testsupport
