#include "log_control/monitor_watch.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <condition_variable>
#include <mutex>

#include "log_control/account.h"
#include "log_control/file_paths.h"

namespace morvane {
namespace {

std::mutex watch_lock;
std::condition_variable watch_changed;
MonitorWatch current;  // guarded by watch_lock

}  // namespace

void note_monitor_starting() {
    std::lock_guard<std::mutex> lock(watch_lock);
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
        std::lock_guard<std::mutex> lock(watch_lock);
        current = now;
    }
    watch_changed.notify_all();
}

void note_monitor_unwatched() {
    account_note_watch(WatchState::kRemoved, 0);
    {
        std::lock_guard<std::mutex> lock(watch_lock);
        current.watching = false;
    }
    watch_changed.notify_all();
}

MonitorWatch monitor_watch() {
    std::lock_guard<std::mutex> lock(watch_lock);
    return current;
}

MonitorWatch wait_for_monitor_set_up(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(watch_lock);
    watch_changed.wait_for(lock, timeout, [] { return current.set_up; });
    return current;
}

}  // namespace morvane
