// SPDX-License-Identifier: Apache-2.0
// Lock rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) proves at build time that every access to a guarded
// field, and every call of a function that needs a lock, happens with that
// lock held. Other compilers see empty macros.
//
//   Mutex table_lock;
//   int table_size MORVANE_GUARDED_BY(table_lock) = 0;
//   void grow_table() MORVANE_REQUIRES(table_lock);
//
//   {
//       MutexLock lock(table_lock);   // held until the end of the block
//       grow_table();
//   }
//
// std::mutex carries no annotations in libstdc++, so the library's locks are
// the small Mutex below, and a wait on one is a ConditionVariable's, which
// the analysis checks like any other use of the lock. Mutex and MutexLock
// do not allocate; a Mutex is constant-initialised (declare static ones
// constinit) and as trivially destructible as std::mutex, which it is with
// glibc (the clang preset's -Wexit-time-destructors proves it per build).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORVANE_THREAD_ANNOTATION(x)
#endif

#define MORVANE_CAPABILITY(name) MORVANE_THREAD_ANNOTATION(capability(name))
#define MORVANE_SCOPED_CAPABILITY MORVANE_THREAD_ANNOTATION(scoped_lockable)
#define MORVANE_GUARDED_BY(lock) MORVANE_THREAD_ANNOTATION(guarded_by(lock))
#define MORVANE_REQUIRES(...) MORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MORVANE_EXCLUDES(...) MORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MORVANE_ACQUIRE(...) MORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MORVANE_RELEASE(...) MORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The order of locks that may be held together: a thread that holds both a
// lock declared ACQUIRED_AFTER(other) and `other` took `other` first (clang
// checks the declared order with -Wthread-safety-beta).
#define MORVANE_ACQUIRED_AFTER(...) MORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define MORVANE_ACQUIRED_BEFORE(...) MORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow (the fork
// handlers take every lock in one function and release it in another).
#define MORVANE_NO_THREAD_SAFETY_ANALYSIS MORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace morvane {

// A std::mutex that the analysis knows as a lock.
class MORVANE_CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() MORVANE_ACQUIRE() { mutex_.lock(); }
    void unlock() MORVANE_RELEASE() { mutex_.unlock(); }

  private:
    friend class ConditionVariable;  // waits release and retake mutex_

    std::mutex mutex_;
};

// Holds the mutex for the life of the object.
class MORVANE_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex &mutex) MORVANE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() MORVANE_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

  private:
    Mutex &mutex_;
};

// Waits for a change of state guarded by a Mutex:
//
//   MutexLock lock(state_lock);
//   while (!ready && changed.wait_until(state_lock, deadline)) {}
//
// std::condition_variable has a destructor: a static one belongs in a
// NoDestructor (no_destructor.h). No allocation.
class ConditionVariable {
  public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;

    // Releases the mutex while it waits and holds it again when it returns:
    // after a notification (or a spurious wake-up), true, or once the
    // deadline has passed, false.
    bool wait_until(Mutex &mutex, std::chrono::steady_clock::time_point deadline)
        MORVANE_REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        const bool notified = changed_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();  // the caller's MutexLock still owns it
        return notified;
    }

    void notify_all() { changed_.notify_all(); }

  private:
    std::condition_variable changed_;
};

}  // namespace morvane
