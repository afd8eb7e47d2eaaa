// SPDX-License-Identifier: Apache-2.0
// The configuration file monitor: the library's one background thread.
//
// It blocks in poll on two descriptors, an inotify watch for IN_MODIFY on the
// configuration file and the read end of a wake pipe, and runs the reload
// after each modification. The stop call sets monitor_exit and writes one
// byte into the pipe; the byte is never read, the loop's test of monitor_exit
// ends the thread. The watch belongs to the file that exists when the thread
// starts: a file created later, or another file moved onto the path, is not
// watched.
//
// Each monitor makes its own inotify instance and closes it when it ends.
// The close waits in the kernel until the watch's release completes (an SRCU
// grace period: up to some 25 ms right after another release), and the stop
// call, which joins the monitor, waits with it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "log_control/account.h"
#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "log_control/lifecycle.h"
#include "log_control/system_log.h"

namespace morvane {
namespace {

constexpr const char kMonitorLabel[] = "monitor_mod_file_change";

// A watch on a file (not a folder) reports events without a name, so every
// event is exactly the kernel's fixed header.
static_assert(sizeof(inotify_event) == 16);

struct MonitorDescriptors {
    UniqueFd pipe_read;
    UniqueFd pipe_write;
    UniqueFd inotify;
    int watch = -1;
};

// The system limit behind a failed step's errno, if it is one. `spare` is
// a descriptor the monitor holds (or -1): an EMFILE of inotify_init1 is the
// process's descriptor limit when not even a copy of it can be made, else
// the user's limit of inotify instances.
AccountLimit limit_of(int error, bool instance, int spare) {
    if (error == ENFILE) return AccountLimit::kSystemFiles;
    if (error == ENOSPC && !instance) return AccountLimit::kInotifyWatches;
    if (error != EMFILE) return AccountLimit::kNone;
    if (!instance || spare == -1) return AccountLimit::kProcessFiles;
    const int copy = fcntl(spare, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) return errno == EMFILE ? AccountLimit::kProcessFiles : AccountLimit::kNone;
    close(copy);
    return AccountLimit::kInotifyInstances;
}

// Makes the inotify instance and adds the watch. Neither outcome stops the
// monitor (a descriptor of -1 in the poll set is ignored, and the thread
// then waits only for its wake-up), but each failure is recorded with its
// own errno and, where there is one, the limit it met.
void watch_file(MonitorDescriptors &descriptors) {
    descriptors.inotify.reset(inotify_init1(IN_CLOEXEC));
    if (!descriptors.inotify) {
        const int error = errno;
        account_note_watch(WatchState::kNoInstance, error,
                           limit_of(error, true, descriptors.pipe_read.get()));
        return;
    }
    wake_fd.hold_instance(descriptors.inotify.get());
    descriptors.watch = inotify_add_watch(descriptors.inotify.get(), config_path(), IN_MODIFY);
    if (descriptors.watch < 0) {
        const int error = errno;
        account_note_watch(WatchState::kNotAdded, error, limit_of(error, false, -1));
        return;
    }
    // The watch follows the inode the path named when it was added; a file
    // replaced in the instant between the two calls is the only miss.
    struct stat file;
    if (stat(config_path(), &file) == 0) {
        account_note_watch(WatchState::kWatching, 0, AccountLimit::kNone, major(file.st_dev),
                           minor(file.st_dev), file.st_ino);
    } else {
        account_note_watch(WatchState::kWatching, 0);
    }
}

// Makes the wake pipe, publishes its write end and adds the watch. False when
// the pipe cannot be used; the thread then ends without waiting.
bool set_up(MonitorDescriptors &descriptors) {
    int ends[2];
    // Every descriptor of the library is close-on-exec: a process that the
    // audio service starts must not inherit the monitor's.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        MORVANE_LOG(kLogWarn, kTagLifecycle, "Could not create wake pipe.  errno=%d", error);
        account_note_monitor(MonitorState::kSetUpFailed, error, limit_of(error, false, -1));
        return false;
    }
    descriptors.pipe_read.reset(ends[0]);
    descriptors.pipe_write.reset(ends[1]);
    if (fcntl(descriptors.pipe_read.get(), F_SETFL, O_NONBLOCK) == -1 ||
        fcntl(descriptors.pipe_write.get(), F_SETFL, O_NONBLOCK) == -1) {
        const int error = errno;
        MORVANE_LOG(kLogWarn, kTagLifecycle,
                    "Could not make wake pipe fds non-blocking.  errno=%d", error);
        account_note_monitor(MonitorState::kSetUpFailed, error);
        return false;
    }
    // Published before the first test of monitor_exit: a stop call either
    // finds this descriptor or has set the flag that the test will see.
    wake_fd.publish(descriptors.pipe_read.get(), descriptors.pipe_write.get());
    watch_file(descriptors);
    account_note_monitor(MonitorState::kRunning, 0);
    return true;
}

void wait_for_modifications(const MonitorDescriptors &descriptors) {
    pollfd entries[2] = {
        {descriptors.inotify.get(), POLLIN, 0},
        {descriptors.pipe_read.get(), POLLIN, 0},
    };
    inotify_event header{};
    while (!monitor_exit.load()) {
        if (poll(entries, 2, -1) < 0) {
            // A signal handled on this thread must not end live reload for
            // the rest of the process: wait again.
            if (errno == EINTR) continue;
            const int error = errno;
            MORVANE_LOG(kLogError, kTagLifecycle, "Couldn't poll(): %s", strerror(error));
            account_note_monitor(MonitorState::kPollFailed, error);
            monitor_exit.store(true);
            continue;
        }
        if ((entries[0].revents & POLLIN) != 0) {
            MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: read data", kMonitorLabel);
            // One event per pass; a failed read leaves the previous header.
            const ssize_t bytes = read(descriptors.inotify.get(), &header, sizeof(header));
            if (bytes == sizeof(header)) account_note_event(header.mask);
            MORVANE_LOG(kLogDebug, kTagLifecycle, "out of poll event with mask %d",
                        static_cast<int>(header.mask));
            if ((header.mask & IN_MODIFY) != 0) read_module();
            entries[0].revents = 0;
        }
        // Input on the wake pipe is not read: it comes only from a stop call,
        // which has set monitor_exit before writing.
    }
}

void clean_up(MonitorDescriptors &descriptors) {
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: exit", kMonitorLabel);
    account_note_watch(WatchState::kRemoved, 0);
    inotify_rm_watch(descriptors.inotify.get(), descriptors.watch);
    // After this no stop call can reach the pipe, so closing it is safe.
    wake_fd.withdraw();
    descriptors.inotify.reset();
    descriptors.pipe_read.reset();
    descriptors.pipe_write.reset();
}

}  // namespace

void *monitor_mod_file_change(void * /*unused*/) {
    // Named by itself, so that ps -T, top -H and morvanectl status can tell
    // it apart; its creation stays as it was.
    pthread_setname_np(pthread_self(), kMonitorThreadName);
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s", kMonitorLabel);
    {
        MonitorDescriptors descriptors;
        if (set_up(descriptors)) wait_for_modifications(descriptors);
        clean_up(descriptors);
    }
    account_note_monitor_ended();
    monitor_active.store(false);
    return nullptr;
}

}  // namespace morvane
