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
// do not allocate. A Mutex is a pthread_mutex_t with its static initialiser:
// constant-initialised (declare static ones constinit) and trivially
// destructible whatever the C++ library (libstdc++, libc++) and the C library
// (glibc, bionic), which std::mutex does not promise; the static_assert below
// and the clang preset's -Wexit-time-destructors check it per build.
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <type_traits>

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

// A pthread mutex that the analysis knows as a lock. A default (normal)
// mutex: its lock and unlock fail only on misuse that the analysis rules
// out. Never destroyed: glibc's and bionic's pthread_mutex_destroy release
// nothing for such a mutex, and a static one must outlive exit() anyway.
class MORVANE_CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() MORVANE_ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void unlock() MORVANE_RELEASE() { pthread_mutex_unlock(&mutex_); }

  private:
    friend class ConditionVariable;  // waits release and retake mutex_

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

static_assert(std::is_trivially_destructible_v<Mutex>,
              "a static Mutex must have no exit-time destructor");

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
// A pthread condition variable on CLOCK_MONOTONIC, the clock of
// std::chrono::steady_clock on Linux: a change of the wall clock moves no
// deadline. It is destroyed with the object, so a static one belongs in a
// NoDestructor (no_destructor.h). No allocation.
class ConditionVariable {
  public:
    ConditionVariable() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&changed_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~ConditionVariable() { pthread_cond_destroy(&changed_); }
    ConditionVariable(const ConditionVariable &) = delete;
    ConditionVariable &operator=(const ConditionVariable &) = delete;

    // Releases the mutex while it waits and holds it again when it returns:
    // after a notification (or a spurious wake-up), true, or once the
    // deadline has passed, false.
    bool wait_until(Mutex &mutex, std::chrono::steady_clock::time_point deadline)
        MORVANE_REQUIRES(mutex) {
        const auto since_epoch = deadline.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        timespec until{};
        until.tv_sec = static_cast<time_t>(seconds.count());
        until.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
        return pthread_cond_timedwait(&changed_, &mutex.mutex_, &until) == 0;
    }

    void notify_all() { pthread_cond_broadcast(&changed_); }

  private:
    pthread_cond_t changed_;
};

}  // namespace morvane
