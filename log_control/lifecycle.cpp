// SPDX-License-Identifier: Apache-2.0
// The registry of client modules, the start and stop calls, and the reload.
//
// Clients register their module names, then morvane_init zeroes hal_log_mask,
// reloads the flags of every registered module, reads the key-vector
// dictionary and starts the file monitor; morvane_deinit wakes the monitor and
// joins it. The reload also runs on the monitor thread after each
// modification of the configuration file.
//
// Four locks of this file keep the calls sound when clients do not follow
// the intended order (all registrations, one start, one stop): registry_lock
// serialises registrations; lifecycle_lock serialises the start and stop
// calls and is held through a start's reads and a stop's join; reload_lock
// makes configuration reads one at a time; and the wake pipe's own lock
// (WakePipe) keeps the stop call's byte out of a pipe that the monitor is
// closing. Their annotations say what each guards and in which order they
// nest (lifecycle.h). A registration takes only registry_lock, which no read
// holds, so it never waits for a read; none of the locks is taken by the
// client-facing readers of hal_log_mask or by the lookups. What the library
// has done is recorded in one place, the account (account.h).
//
// Fork: the fork handlers registered here take every lock of the library
// before fork() and release them after it, so the child inherits whole
// state and free locks. The child has none of its parent's threads, so its
// library is not started: no monitor to stop or join, no pipe to wake (its
// copies of the monitor's descriptors are closed), and monitor_exit clear,
// so that a start call in the child is a fresh start with a monitor of its
// own. Nothing the child does reaches its parent's monitor.
#include "log_control/lifecycle.h"

#include <string.h>
#include <unistd.h>

#include "kv_dictionary/record_store.h"
#include "log_control/account.h"
#include "log_control/system_log.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"

namespace morvane {

constinit Mutex lifecycle_lock;
constinit Mutex reload_lock;
constinit Mutex registry_lock;
constinit char registered_modules[MAX_REGISTERED_MODULES][MODULE_NAME_LEN];
constinit std::atomic<int32_t> registered_module_count{0};
pthread_t monitor_thread;
WakePipe wake_fd;
std::atomic<bool> monitor_exit{false};
std::atomic<bool> monitor_active{false};

namespace {

constexpr const char kHalModule[] = "hal";
constexpr const char kRynModule[] = "ryn";
constexpr const char kReadModuleLabel[] = "read_module";
constexpr const char kReadDictionaryLabel[] = "read_dravix";
constexpr const char kDeinitLabel[] = "morvane_deinit";
constexpr const char kRegisterLabel[] = "register_for_dynamic_logging";

// monitor_thread names a thread that has not been joined yet.
constinit bool monitor_joinable MORVANE_GUARDED_BY(lifecycle_lock) = false;

// The reload itself.
void reload_locked() MORVANE_REQUIRES(reload_lock) {
    // Each slot's read, for the account: written once, at the end.
    ReadReport reports[MAX_REGISTERED_MODULES];
    bool read[MAX_REGISTERED_MODULES] = {};
    int32_t slot = 0;
    // The count is read again before each slot: a name registered meanwhile
    // is read in this pass when its slot comes up.
    for (; slot < registered_module_count.load(std::memory_order_acquire); ++slot) {
        const char *module = select_module(registered_modules[slot]);
        if (module == nullptr) continue;
        if (module == kHalModule) {
            MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: parse %s log mask", kReadModuleLabel,
                        module);
        }
        int32_t status;
        {
            ReadReportScope scope(&reports[slot]);
            status = parse_log_xml(module, hal_log_mask, HAL_MOD_FILE_COUNT);
        }
        reports[slot].status = status;
        read[slot] = true;
        if (status != 0) {
            MORVANE_LOG(kLogError, kTagLifecycle, "%s: could not parse %s logmask",
                        kReadModuleLabel, module);
        }
    }
    // Before the reload's last line: a tool woken by that line finds it.
    account_note_reload(slot, reports, read);
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: exit", kReadModuleLabel);
}

// Creates the monitor unless one is still watching the file.
void start_monitor() MORVANE_REQUIRES(lifecycle_lock) {
    if (monitor_joinable) {
        // A monitor that no stop has told to end stays the only one.
        if (monitor_active.load() && !monitor_exit.load()) return;
        // The earlier monitor has ended or is ending (a stop that found no
        // pipe yet, a failed poll). Wake it in case it still waits, then
        // reclaim its thread; if it cannot be woken, leave it be.
        if (monitor_active.load() && wake_fd.wake() == WakePipe::WakeResult::kWriteFailed) return;
        pthread_join(monitor_thread, nullptr);
        monitor_joinable = false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    monitor_active.store(true);
    account_note_monitor(MonitorState::kStarting, 0);
    const int created =
        pthread_create(&monitor_thread, &attributes, monitor_mod_file_change, nullptr);
    pthread_attr_destroy(&attributes);
    // The failure is not logged: the stop call then finds no wake pipe.
    if (created == 0) {
        monitor_joinable = true;
    } else {
        monitor_active.store(false);
        account_note_monitor(MonitorState::kNotCreated, created);
    }
}

}  // namespace

void WakePipe::publish(int32_t read_end, int32_t write_end) {
    MutexLock lock(lock_);
    read_end_ = read_end;
    fd_.store(write_end);
}

void WakePipe::hold_instance(int32_t instance) {
    MutexLock lock(lock_);
    instance_ = instance;
}

void WakePipe::withdraw() {
    // A stop call inside wake() holds the lock; once -1 is stored no stop
    // call can reach the pipe.
    MutexLock lock(lock_);
    fd_.store(-1);
    read_end_ = -1;
    instance_ = -1;
}

void WakePipe::lock_for_fork() { lock_.lock(); }

void WakePipe::unlock_in_parent() { lock_.unlock(); }

void WakePipe::forget_in_child() {
    // Under the lock since before the fork, these are exactly the
    // descriptors the parent's monitor had open: the child's copies of
    // them. Closing a copy leaves the parent's open.
    for (const int32_t fd : {instance_, read_end_, fd_.load()}) {
        if (fd != -1) close(fd);
    }
    instance_ = -1;
    read_end_ = -1;
    fd_.store(-1);
    lock_.unlock();
}

WakePipe::WakeResult WakePipe::wake() {
    static constexpr char kWakeByte = 'W';
    MutexLock lock(lock_);
    const int32_t fd = fd_.load();
    if (fd == -1) return WakeResult::kNoPipe;
    return write(fd, &kWakeByte, 1) == 1 ? WakeResult::kWoken : WakeResult::kWriteFailed;
}

const char *select_module(const char *registered_name) {
    if (strncmp(registered_name, kHalModule, MODULE_NAME_LEN) == 0) return kHalModule;
    // Any beginning of "ryn", the empty name included, selects "ryn".
    if (strncmp(registered_name, kRynModule, strlen(registered_name)) == 0) return kRynModule;
    return nullptr;
}

void read_module() {
    MutexLock reload(reload_lock);
    reload_locked();
}

namespace {

// Every lock, in the order of lifecycle.h: a thread of the library holding
// one of them may wait for another only further down the list, so taking
// them in this order cannot deadlock; fork() waits for a start, stop or
// reload in progress.
void before_fork() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    lifecycle_lock.lock();
    reload_lock.lock();
    record_lock.lock();
    registry_lock.lock();
    wake_fd.lock_for_fork();
    account_before_fork();
}

void after_fork_in_parent() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    account_after_fork_in_parent();
    wake_fd.unlock_in_parent();
    registry_lock.unlock();
    record_lock.unlock();
    reload_lock.unlock();
    lifecycle_lock.unlock();
}

// The child's one thread is the one that forked; the monitor is not here.
void after_fork_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    account_after_fork_in_child();
    wake_fd.forget_in_child();
    registry_lock.unlock();
    record_lock.unlock();
    reload_lock.unlock();
    // Not started: nothing to join, and a start call makes a new monitor.
    monitor_joinable = false;
    monitor_active.store(false);
    monitor_exit.store(false);
    lifecycle_lock.unlock();
}

pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

void register_fork_handlers() {
    // Without memory for the handlers the process forks as it did before
    // they existed; nothing else can be done about it here.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void ensure_fork_handlers() { pthread_once(&fork_handlers_once, register_fork_handlers); }

}  // namespace morvane

using namespace morvane;

void register_for_dynamic_logging(char *name) {
    if (name == nullptr) {
        MORVANE_LOG(kLogError, kTagLifecycle, "%s: null module name, nothing registered",
                    kRegisterLabel);
        return;
    }
    ensure_fork_handlers();
    // Not lifecycle_lock: a start call holds that through its reads.
    MutexLock lock(registry_lock);
    const int32_t count = registered_module_count.load(std::memory_order_relaxed);
    if (count >= MAX_REGISTERED_MODULES) {
        MORVANE_LOG(kLogError, kTagLifecycle, ", error registering module, no more free indexes!");
        return;
    }
    for (int32_t slot = 0; slot < count; ++slot) {
        if (strncmp(name, registered_modules[slot], MODULE_NAME_LEN) == 0) {
            MORVANE_LOG(kLogDebug, kTagLifecycle, "mod %s, already registered", name);
            return;
        }
    }
    // The slot's last character is zero since load and is never written, so
    // the copy of at most 63 characters is always terminated.
    strncpy(registered_modules[count], name, MODULE_NAME_LEN - 1);
    registered_module_count.store(count + 1, std::memory_order_release);
    const char *module = select_module(registered_modules[count]);
    account_note_registered(count, registered_modules[count],
                            module == kHalModule   ? ModuleSelection::kHal
                            : module == kRynModule ? ModuleSelection::kRyn
                                                   : ModuleSelection::kNone);
    MORVANE_LOG(kLogDebug, kTagLifecycle, "registered, module %s", name);
}

void morvane_init(void) {
    ensure_fork_handlers();
    MutexLock lock(lifecycle_lock);
    {
        // Zeroing and reading are one step for a monitor reload that runs
        // meanwhile: it comes wholly before or wholly after.
        MutexLock reload(reload_lock);
        for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
            store_flag(hal_log_mask, index, 0);
        }
        reload_locked();
    }

    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: enter", kReadDictionaryLabel);
    ReadReport dictionary;
    {
        ReadReportScope scope(&dictionary);
        dictionary.status = parse_kv_xml();
    }
    // The record the read completed, as it published it in `data`.
    const kv_data *record = dictionary.status == 0 ? complete_dictionary() : nullptr;
    account_note_dictionary(dictionary, record, record ? counted_entries(record->key_idx) : 0,
                            record ? counted_entries(record->tag_idx) : 0);
    if (dictionary.status != 0) {
        MORVANE_LOG(kLogError, kTagLifecycle, "%s: could not parse dravix", kReadDictionaryLabel);
    }
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: exit", kReadDictionaryLabel);

    start_monitor();
}

void morvane_deinit(void) {
    ensure_fork_handlers();
    MutexLock lock(lifecycle_lock);
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s", kDeinitLabel);
    // The flag goes first: a monitor that has not yet published its pipe then
    // finds it set before it first waits.
    monitor_exit.store(true);

    if (wake_fd.wake() == WakePipe::WakeResult::kWriteFailed) {
        MORVANE_LOG(kLogWarn, kTagLifecycle, "error writing on wake fd, thread not created!");
        return;
    }
    // Woken, or no pipe to wake: then none was started, or it has not
    // published its pipe yet and finds the flag before it first waits, or it
    // has ended. Either way it ends without waiting, so its thread is joined
    // here instead of leaking.
    if (monitor_joinable) {
        pthread_join(monitor_thread, nullptr);
        monitor_joinable = false;
    }
}
