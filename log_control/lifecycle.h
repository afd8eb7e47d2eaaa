// SPDX-License-Identifier: Apache-2.0
// State shared by the lifecycle calls and the file monitor thread. The lock
// that guards a field is part of its declaration (thread_annotations.h);
// the words without one are atomics, and their comments say why.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cstddef>

#include "thread_annotations.h"

namespace morvane {

inline constexpr int MAX_REGISTERED_MODULES = 5;
inline constexpr size_t MODULE_NAME_LEN = 64;

// The library's locks, in the one order in which a thread may hold several
// (each is declared ACQUIRED_AFTER the one before it):
//   lifecycle_lock -> reload_lock -> record_lock -> registry_lock
//   -> the wake pipe's lock -> the account's lock (account.cpp).
// Before a fork the process's fork handlers take them all in this order, so
// the child inherits no lock held by a thread it does not have, and no
// record half written.

// Serialises the start and stop calls. Held by a start call through its
// reads of both files and by a stop call while it joins the monitor, so it is
// never short: registration does not take it.
extern Mutex lifecycle_lock;

// Makes configuration reads one at a time, also when a start call reloads
// while the monitor is reloading. Held through one reload.
extern Mutex reload_lock MORVANE_ACQUIRED_AFTER(lifecycle_lock);

// Held by the one dictionary parse that fills a record (record_store.h).
extern Mutex record_lock MORVANE_ACQUIRED_AFTER(reload_lock);

// Serialises registrations, and nothing else: no read and no start or stop
// call takes it, so a registration never waits for a read.
extern Mutex registry_lock MORVANE_ACQUIRED_AFTER(record_lock);

// The name the monitor thread gives itself (at most 15 characters, the
// kernel's limit for a thread's name).
inline constexpr char kMonitorThreadName[] = "morvane-monitor";
static_assert(sizeof(kMonitorThreadName) <= 16);

// A slot is written under registry_lock before registered_module_count
// publishes it (release); a reload loads the count (acquire) and then reads
// the slots below it without a lock, so a reload never sees a half-written
// name. Slots below the count are never written again.
extern char registered_modules[MAX_REGISTERED_MODULES][MODULE_NAME_LEN];
extern std::atomic<int32_t> registered_module_count;

// Created by a start call, joined by the stop call or by a later start call.
extern pthread_t monitor_thread MORVANE_GUARDED_BY(lifecycle_lock);

// The write end of the monitor's wake pipe, as the stop call and the monitor
// share it: -1 while there is no pipe to wake. The monitor publishes its pipe
// once both ends are ready and withdraws it before closing them; a stop call
// writes its byte only into a published pipe, and withdrawing waits for a
// write in progress, so the byte always reaches a pipe whose two ends are open
// (no EBADF, no SIGPIPE). The word is sequentially consistent, like
// monitor_exit: the stop call stores the flag, then reads the pipe; the
// monitor publishes the pipe, then reads the flag; one of the two sees the
// other, so no stop goes unseen.
//
// It also knows the monitor's other descriptors (the pipe's read end, the
// inotify instance), so that a forked child closes its copies of them and
// never writes into its parent's pipe.
class WakePipe {
  public:
    enum class WakeResult { kNoPipe, kWoken, kWriteFailed };

    // The published write end, or -1. No lock.
    int32_t load() const { return fd_.load(); }
    // Monitor: makes the write end reachable for stop calls.
    void publish(int32_t read_end, int32_t write_end) MORVANE_EXCLUDES(lock_);
    // Monitor: its inotify instance, once made.
    void hold_instance(int32_t instance) MORVANE_EXCLUDES(lock_);
    // Monitor: makes it unreachable; once this returns, no stop call writes
    // into the pipe, so it may be closed.
    void withdraw() MORVANE_EXCLUDES(lock_);
    // Stop call: writes one byte into the published pipe, if there is one.
    // Never blocks: the pipe is non-blocking.
    WakeResult wake() MORVANE_EXCLUDES(lock_);

    // The fork handlers: the lock is held across fork(); the child closes
    // its copies of the monitor's descriptors (its parent's stay open) and
    // has no pipe to wake.
    void lock_for_fork() MORVANE_ACQUIRE(lock_);
    void unlock_in_parent() MORVANE_RELEASE(lock_);
    void forget_in_child() MORVANE_RELEASE(lock_);

  private:
    friend struct WakePipeProbe;  // lets a test stand where a stop call stands

    Mutex lock_ MORVANE_ACQUIRED_AFTER(registry_lock);
    std::atomic<int32_t> fd_{-1};
    int32_t read_end_ MORVANE_GUARDED_BY(lock_) = -1;
    int32_t instance_ MORVANE_GUARDED_BY(lock_) = -1;
};

extern WakePipe wake_fd;

// Set by the stop call (or by the monitor after a failed poll); the monitor
// tests it before each wait. Sequentially consistent (see WakePipe).
extern std::atomic<bool> monitor_exit;

// True from the moment a start call decides to create the monitor until the
// monitor's last step; a start that finds it true, with monitor_exit still
// clear, makes no second monitor.
extern std::atomic<bool> monitor_active;

// The library's literal module name that a registered name selects ("hal" or
// "ryn"), or null when it selects neither. No allocation, no lock.
const char *select_module(const char *registered_name);

// Reloads the flags of every registered module from the configuration file.
// Clears no flag. Takes the reload lock, so two reloads never overlap; blocks
// on the file; the reader allocates while it runs.
void read_module();

// Registers the library's fork handlers, once per process; every exported
// call that takes a lock makes sure of them first. A pthread_once check.
void ensure_fork_handlers();

// Body of the monitor thread; the argument is not used. Returns null.
void *monitor_mod_file_change(void *unused);

}  // namespace morvane
