// The service's locks: std::mutex, std::shared_mutex and
// std::condition_variable with clang's thread-safety attributes, so that
// clang (-Wthread-safety) checks at compile time that every member marked
// GUARDED_BY is touched only with its lock held, and that every function
// marked REQUIRES is called with it. The standard library's own types carry
// no such attributes. Each wrapper is the standard type and inline calls to
// it, nothing more; other compilers see the same code without the
// attributes.
//
// Waits take the lock explicitly and have no predicate form: a predicate is
// a lambda, which the analysis checks apart from its caller and so without
// the lock. Wait in a loop instead: `while (!ready_) cv_.Wait(mu_);`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUILL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILL_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock (a capability), or an object that holds one for
// its lifetime.
#define CAPABILITY(x) QUILL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILL_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held (PT_: what the
// pointer points to).
#define GUARDED_BY(x) QUILL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILL_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the order in which locks are taken.
#define ACQUIRED_BEFORE(...) QUILL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: called with the lock held (exclusively, or at least
// shared), or with it not held.
#define REQUIRES(...) QUILL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: takes or lets go of the lock.
#define ACQUIRE(...) QUILL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILL_THREAD_ANNOTATION(lock_returned(x))
// On a function the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUILL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quill {

class CondVar;

// A std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the lock is held where it cannot see it taken;
  // checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, as std::lock_guard; Unlock
// and Lock let it go for a while in between, as std::unique_lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::shared_mutex: many readers or one writer.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex as its one writer, as std::unique_lock.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex as one of its readers, as std::shared_lock.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A std::condition_variable whose waits name the Mutex they let go of while
// they wait; each returns with it held again.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Until notified (or woken spuriously).
  void Wait(Mutex& mu) REQUIRES(mu) {
    adopted lock(mu);
    cv_.wait(lock.held);
  }
  // Until notified, or until about d has passed on real time; false when the
  // time is up.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    adopted lock(mu);
    return cv_.wait_for(lock.held, d) == std::cv_status::no_timeout;
  }
  // Until notified, or until t; false when t has come.
  template <class C, class D>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<C, D>& t) REQUIRES(mu) {
    adopted lock(mu);
    return cv_.wait_until(lock.held, t) == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to the standard wait and handed
  // back (still held) when it returns.
  struct adopted {
    explicit adopted(Mutex& mu) : held(mu.mu_, std::adopt_lock) {}
    ~adopted() { held.release(); }
    std::unique_lock<std::mutex> held;
  };

  std::condition_variable cv_;
};

}  // namespace quill
