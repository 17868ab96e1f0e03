// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis checks:
// a field marked GUARDED_BY(mu) may be touched only while `mu` is held, a function marked
// REQUIRES(mu) only be called with it held and one marked EXCLUDES(mu) only without it. Built
// with clang and -Wthread-safety, a missing lock is a compile error; under other compilers the
// annotations are empty and the types behave as std::mutex, std::lock_guard and
// std::condition_variable.
//
//   platform::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void bump() EXCLUDES(mutex_) { platform::MutexLock lock(mutex_); ++count_; }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUENLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUENLO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUENLO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUENLO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUENLO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUENLO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUENLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUENLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUENLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUENLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUENLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUENLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUENLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUENLO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUENLO_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QUENLO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace platform {

class CondVar;

namespace mutex_detail {

// A mutex over the standard `StdMutex`. Not copyable or movable.
template <typename StdMutex>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (checked by nothing at run time).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class platform::CondVar;
  StdMutex mutex_;
};

// Holds `mutex` from construction to destruction; unlock() and lock() release and take it
// again in between.
template <typename M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~BasicLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;

  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  M& mutex_;
  bool held_ = true;
};

}  // namespace mutex_detail

// A non-recursive mutex, and its scoped lock.
using Mutex = mutex_detail::BasicMutex<std::mutex>;
using MutexLock = mutex_detail::BasicLock<Mutex>;

// A mutex its holder may take again, for a lock held across a call into code that may take it
// once more (a window's procedure that destroys its own window). Prefer Mutex elsewhere.
using RecursiveMutex = mutex_detail::BasicMutex<std::recursive_mutex>;
using RecursiveMutexLock = mutex_detail::BasicLock<RecursiveMutex>;

// A condition variable used with a Mutex the caller holds. A wait releases the mutex while it
// sleeps and holds it again when it returns; wake-ups may be spurious, so wait in a loop on the
// condition:
//   while (!ready_) cond_.wait(mutex_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cond_.wait(lock);
    lock.release();
  }
  // False when `deadline` passed before a wake-up.
  template <typename Clock, typename Duration>
  bool wait_until(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool woken = cond_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // False when `timeout` passed before a wake-up.
  template <typename Rep, typename Period>
  bool wait_for(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    return wait_until(mutex, std::chrono::steady_clock::now() + timeout);
  }

  void notify_one() { cond_.notify_one(); }
  void notify_all() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

}  // namespace platform
