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

// Serialises the start and stop calls. Held by a start call through its
// reads of both files and by a stop call while it joins the monitor, so it is
// never short: registration does not take it.
extern Mutex lifecycle_lock;

// Serialises registrations, and nothing else: no read and no start or stop
// call takes it, so a registration never waits for a read.
extern Mutex registry_lock;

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
class WakePipe {
  public:
    enum class WakeResult { kNoPipe, kWoken, kWriteFailed };

    // The published write end, or -1. No lock.
    int32_t load() const { return fd_.load(); }
    // Monitor: makes the write end reachable for stop calls.
    void publish(int32_t write_end) MORVANE_EXCLUDES(lock_);
    // Monitor: makes it unreachable; once this returns, no stop call writes
    // into the pipe, so it may be closed.
    void withdraw() MORVANE_EXCLUDES(lock_);
    // Stop call: writes one byte into the published pipe, if there is one.
    // Never blocks: the pipe is non-blocking.
    WakeResult wake() MORVANE_EXCLUDES(lock_);

  private:
    friend struct WakePipeProbe;  // lets a test stand where a stop call stands

    Mutex lock_;
    std::atomic<int32_t> fd_{-1};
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

// How the last reload of the configuration ended, for the tool's watch.
struct ReloadOutcome {
    uint64_t completed = 0;               // reloads ended since the process started
    int32_t status = 0;                   // the last one's first failing parse_log_xml status, or 0
    const char *failed_module = nullptr;  // the module of that status: "hal", "ryn" or null
};

// A copy of the outcome of the last reload that ended. Takes a lock of its
// own, held by a reload only while it stores its outcome.
ReloadOutcome last_reload();

// Body of the monitor thread; the argument is not used. Returns null.
void *monitor_mod_file_change(void *unused);

}  // namespace morvane
