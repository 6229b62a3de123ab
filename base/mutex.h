// A mutex that clang's thread-safety analysis (-Wthread-safety) understands, so that "guarded
// by this lock" is checked by the compiler rather than said in a comment. Other compilers see
// a plain std::mutex. Data a lock guards is declared KAVLEN_GUARDED_BY(lock); a function that
// must be called with a lock held is declared KAVLEN_REQUIRES(lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define KAVLEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVLEN_THREAD_ANNOTATION(x)
#endif

#define KAVLEN_CAPABILITY(x) KAVLEN_THREAD_ANNOTATION(capability(x))
#define KAVLEN_SCOPED_CAPABILITY KAVLEN_THREAD_ANNOTATION(scoped_lockable)
#define KAVLEN_GUARDED_BY(x) KAVLEN_THREAD_ANNOTATION(guarded_by(x))
#define KAVLEN_PT_GUARDED_BY(x) KAVLEN_THREAD_ANNOTATION(pt_guarded_by(x))
#define KAVLEN_REQUIRES(...) KAVLEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KAVLEN_EXCLUDES(...) KAVLEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KAVLEN_ACQUIRE(...) KAVLEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KAVLEN_RELEASE(...) KAVLEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KAVLEN_NO_THREAD_SAFETY_ANALYSIS KAVLEN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavlen {

class KAVLEN_CAPABILITY("mutex") Mutex {
 public:
  void lock() KAVLEN_ACQUIRE() { mutex_.lock(); }
  void unlock() KAVLEN_RELEASE() { mutex_.unlock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class KAVLEN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KAVLEN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KAVLEN_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable over a Mutex the caller holds.
class CondVar {
 public:
  void NotifyAll() { cv_.notify_all(); }
  // Waits at most `ms` (or until notified; spurious wake-ups happen). The mutex is held again
  // when it returns.
  void WaitFor(Mutex& mutex, std::uint32_t ms) KAVLEN_REQUIRES(mutex) {
    std::unique_lock<std::mutex> hold(mutex.native(), std::adopt_lock);
    cv_.wait_for(hold, std::chrono::milliseconds(ms));
    hold.release();
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kavlen
