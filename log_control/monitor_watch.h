// SPDX-License-Identifier: Apache-2.0
// What the monitor watches, for the tool and the tests of this process.
//
//   morvane_init();
//   const morvane::MonitorWatch watch =
//       morvane::wait_for_monitor_set_up(std::chrono::seconds(5));
//   if (!watch.watching) ...   // no reload will follow a modification
//
// The monitor reports here when its watch is in place (or could not be made)
// and when it removes it, so a caller learns the monitor's state without
// reading its log lines or scanning descriptors. Hidden, like the path seam:
// no client of libmorvane.so reaches it.
#pragma once

#include <stdint.h>

#include <chrono>

namespace morvane {

// The name the monitor thread gives itself (at most 15 characters, the
// kernel's limit for a thread's name).
inline constexpr char kMonitorThreadName[] = "morvane-monitor";
static_assert(sizeof(kMonitorThreadName) <= 16);

struct MonitorWatch {
    bool set_up = false;    // the monitor has passed its set-up, watch or not
    bool watching = false;  // it holds a watch for modification of the file
    uint64_t device = 0;    // the watched file's device (st_dev) and inode,
    uint64_t inode = 0;     // as a stat of the path gave right after the watch
};

// Called by the start call just before it creates a monitor: nothing is set
// up yet. Takes a short lock, no allocation.
void note_monitor_starting();

// Called by the monitor once its set-up is done; `watching` says whether the
// watch was added, `watch_error` why not (errno of inotify_add_watch, 0 when
// the set-up ended before it). Stats the configuration path for the inode,
// records the watch in the account; takes short locks and wakes the waiters;
// no allocation.
void note_monitor_set_up(bool watching, int watch_error);

// Called by the monitor before it removes its watch.
void note_monitor_unwatched();

// The state now, without waiting. Short lock.
MonitorWatch monitor_watch();

// Waits until the monitor created last has passed its set-up, or the timeout
// passes, and returns the state then. Blocks on a condition variable.
MonitorWatch wait_for_monitor_set_up(std::chrono::milliseconds timeout);

}  // namespace morvane
