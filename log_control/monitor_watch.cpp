// SPDX-License-Identifier: Apache-2.0
#include "log_control/monitor_watch.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "log_control/account.h"
#include "log_control/file_paths.h"
#include "log_control/no_destructor.h"
#include "log_control/thread_annotations.h"

namespace morvane {
namespace {

constinit Mutex watch_lock;
constinit MonitorWatch current MORVANE_GUARDED_BY(watch_lock);

// Built by the first start call and never destroyed: the monitor may still
// wake the waiters while exit() destroys the process's static objects.
ConditionVariable &watch_changed() {
    static NoDestructor<ConditionVariable> changed;
    return *changed;
}

}  // namespace

void note_monitor_starting() {
    watch_changed();  // built here, before there is a monitor to use it
    MutexLock lock(watch_lock);
    current = MonitorWatch{};
}

void note_monitor_set_up(bool watching, int watch_error) {
    MonitorWatch now;
    now.set_up = true;
    now.watching = watching;
    struct stat file;
    // The watch follows the inode the path named when it was added; a file
    // replaced in the instant between the two calls is the only miss.
    if (watching && stat(config_path(), &file) == 0) {
        now.device = file.st_dev;
        now.inode = file.st_ino;
    }
    if (watching) {
        account_note_watch(WatchState::kWatching, 0, major(now.device), minor(now.device),
                           now.inode);
    } else if (watch_error != 0) {
        account_note_watch(WatchState::kNotAdded, watch_error);
    }
    {
        MutexLock lock(watch_lock);
        current = now;
    }
    watch_changed().notify_all();
}

void note_monitor_unwatched() {
    account_note_watch(WatchState::kRemoved, 0);
    {
        MutexLock lock(watch_lock);
        current.watching = false;
    }
    watch_changed().notify_all();
}

MonitorWatch monitor_watch() {
    MutexLock lock(watch_lock);
    return current;
}

MonitorWatch wait_for_monitor_set_up(std::chrono::milliseconds timeout) {
    const std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + timeout;
    MutexLock lock(watch_lock);
    while (!current.set_up && watch_changed().wait_until(watch_lock, deadline)) {
    }
    return current;
}

}  // namespace morvane
