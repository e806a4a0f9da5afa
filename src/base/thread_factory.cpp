#include "base/thread_factory.h"

#include <pthread.h>

#include <algorithm>

namespace quill {
namespace {

// The system's limit on a thread's name, its terminating NUL included.
constexpr size_t kNameMax = 16;

class SystemThreadFactory final : public ThreadFactory {
 public:
  Thread CreateThread(std::string name, std::function<void()> routine) override {
    name.resize(std::min(name.size(), kNameMax - 1));
    return Thread(std::thread([name = std::move(name), routine = std::move(routine)] {
      // Named from inside: the name is only what ps and /proc show.
      (void)pthread_setname_np(pthread_self(), name.c_str());
      routine();
    }));
  }
};

}  // namespace

std::shared_ptr<ThreadFactory> SystemThreads() {
  // Never destroyed: a thread still running at exit may start another.
  static const auto* threads = new std::shared_ptr<ThreadFactory>(std::make_shared<SystemThreadFactory>());
  return *threads;
}

}  // namespace quill
