// Compiled, not run, by scripts/check_thread_safety.sh: with QUILL_LOCKED
// every guarded member is touched under its lock and clang accepts the file;
// without it one is touched bare, and clang's thread-safety analysis must
// refuse it.
#include "base/mutex.h"

namespace {

class counter {
 public:
  void Add() EXCLUDES(mu_) {
#ifdef QUILL_LOCKED
    quill::MutexLock lock(mu_);
#endif
    ++n_;
  }

 private:
  quill::Mutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void touch() {
  counter c;
  c.Add();
}
