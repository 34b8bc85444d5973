// A mutex, its scoped lock and a condition variable that Clang's thread-safety analysis
// (-Wthread-safety) can follow: data declares the lock that guards it (GUARDED_BY), functions the
// lock they need held or not held (REQUIRES, EXCLUDES), and the analysis checks every access.
// libstdc++'s std::mutex carries no such annotation, hence these small wrappers. Other compilers
// see plain types and no attributes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VESK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VESK_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VESK_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VESK_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VESK_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VESK_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VESK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VESK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VESK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VESK_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VESK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vesk {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release the mutex and hold it again before they return, so the caller holds it
// throughout as far as the analysis sees; callers loop on their own condition, which the
// analysis then checks with the lock held.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) { cv_.wait(mu); }
  // False when the deadline passed first.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    return cv_.wait_until(mu, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& span) REQUIRES(mu) {
    return cv_.wait_for(mu, span) == std::cv_status::no_timeout;
  }
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vesk
