// State shared by the lifecycle calls and the file monitor thread.
//
// Who owns what:
//   - registered_modules / registered_module_count: written by
//     register_for_dynamic_logging under the lifecycle lock; the count is published
//     with release order after the slot is filled, and read_module loads it
//     with acquire order, so a reload never sees a half-written name.
//   - monitor_thread: written by morvane_init, joined by morvane_deinit (or by
//     a later morvane_init when the monitor ended on its own); both run under
//     the lifecycle lock.
//   - wake_fd / monitor_exit: sequentially consistent atomics shared by the
//     stop call and the monitor. wake_fd_lock makes the stop call's "read
//     wake_fd, write one byte" and the monitor's "withdraw wake_fd" exclusive,
//     so the byte never goes into a pipe that is being closed.
//   - monitor_active: true from the moment a start call decides to create the
//     monitor until the monitor's last step; a start that finds it true, with
//     monitor_exit still clear, makes no second monitor.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace morvane {

inline constexpr int MAX_REGISTERED_MODULES = 5;
inline constexpr size_t MODULE_NAME_LEN = 64;

extern char registered_modules[MAX_REGISTERED_MODULES][MODULE_NAME_LEN];
extern std::atomic<int32_t> registered_module_count;

extern pthread_t monitor_thread;
extern std::atomic<int32_t> wake_fd;
extern std::atomic<bool> monitor_exit;
extern std::atomic<bool> monitor_active;
extern std::mutex wake_fd_lock;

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
