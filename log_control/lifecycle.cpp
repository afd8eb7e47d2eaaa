// The registry of client modules, the start and stop calls, and the reload.
//
// Clients register their module names, then morvane_init zeroes hal_log_mask,
// reloads the flags of every registered module, reads the key-vector
// dictionary and starts the file monitor; morvane_deinit wakes the monitor and
// joins it. The reload also runs on the monitor thread after each
// modification of the configuration file.
//
// Three small locks keep the calls sound when clients do not follow the
// intended order (all registrations, one start, one stop):
//   - lifecycle_lock serialises the three exported calls, so two start calls
//     cannot both create a monitor and a registration cannot race another;
//   - reload_lock makes configuration reads one at a time, also when a start
//     call reloads while the monitor is reloading;
//   - wake_fd_lock (shared with the monitor) keeps the stop call's byte out of
//     a pipe that the monitor is closing.
// None of them is taken by the client-facing readers of hal_log_mask.
#include "log_control/lifecycle.h"

#include <string.h>
#include <unistd.h>

#include "log_control/system_log.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"

namespace morvane {

char registered_modules[MAX_REGISTERED_MODULES][MODULE_NAME_LEN];
std::atomic<int32_t> registered_module_count{0};
pthread_t monitor_thread;
std::atomic<int32_t> wake_fd{-1};
std::atomic<bool> monitor_exit{false};
std::atomic<bool> monitor_active{false};
std::mutex wake_fd_lock;

namespace {

constexpr const char kHalModule[] = "hal";
constexpr const char kRynModule[] = "ryn";
constexpr const char kReadModuleLabel[] = "read_module";
constexpr const char kReadDictionaryLabel[] = "read_dravix";
constexpr const char kDeinitLabel[] = "morvane_deinit";
constexpr const char kRegisterLabel[] = "register_for_dynamic_logging";
constexpr char kWakeByte = 'W';

std::mutex lifecycle_lock;
std::mutex reload_lock;
// monitor_thread names a thread that has not been joined yet. Guarded by
// lifecycle_lock.
bool monitor_joinable = false;

std::mutex outcome_lock;
ReloadOutcome outcome;  // guarded by outcome_lock

// The reload itself; the caller holds reload_lock.
void reload_locked() {
    ReloadOutcome result;
    // The count is read again before each slot: a name registered meanwhile
    // is read in this pass when its slot comes up.
    for (int32_t slot = 0; slot < registered_module_count.load(std::memory_order_acquire);
         ++slot) {
        const char *module = select_module(registered_modules[slot]);
        if (module == nullptr) continue;
        if (module == kHalModule) {
            MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: parse %s log mask", kReadModuleLabel,
                        module);
        }
        if (const int32_t status = parse_log_xml(module, hal_log_mask, HAL_MOD_FILE_COUNT);
            status != 0) {
            MORVANE_LOG(kLogError, kTagLifecycle, "%s: could not parse %s logmask",
                        kReadModuleLabel, module);
            if (result.status == 0) {
                result.status = status;
                result.failed_module = module;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(outcome_lock);
        result.completed = outcome.completed + 1;
        outcome = result;
    }
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: exit", kReadModuleLabel);
}

enum class WakeResult { kNoPipe, kWoken, kWriteFailed };

// Writes the wake byte into the monitor's pipe, if it has published one.
// While wake_fd_lock is held the monitor cannot withdraw wake_fd, and it
// closes the pipe only after withdrawing it: the byte always reaches a pipe
// whose two ends are open (no EBADF, no SIGPIPE). Never blocks: the pipe is
// non-blocking.
WakeResult wake_monitor() {
    std::lock_guard<std::mutex> wake(wake_fd_lock);
    const int32_t fd = wake_fd.load();
    if (fd == -1) return WakeResult::kNoPipe;
    return write(fd, &kWakeByte, 1) == 1 ? WakeResult::kWoken : WakeResult::kWriteFailed;
}

// Creates the monitor unless one is still watching the file. Caller holds
// lifecycle_lock.
void start_monitor() {
    if (monitor_joinable) {
        // A monitor that no stop has told to end stays the only one.
        if (monitor_active.load() && !monitor_exit.load()) return;
        // The earlier monitor has ended or is ending (a stop that found no
        // pipe yet, a failed poll). Wake it in case it still waits, then
        // reclaim its thread; if it cannot be woken, leave it be.
        if (monitor_active.load() && wake_monitor() == WakeResult::kWriteFailed) return;
        pthread_join(monitor_thread, nullptr);
        monitor_joinable = false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    monitor_active.store(true);
    const int created =
        pthread_create(&monitor_thread, &attributes, monitor_mod_file_change, nullptr);
    pthread_attr_destroy(&attributes);
    // The failure is not reported: the stop call then finds no wake pipe.
    if (created == 0) {
        monitor_joinable = true;
    } else {
        monitor_active.store(false);
    }
}

}  // namespace

const char *select_module(const char *registered_name) {
    if (strncmp(registered_name, kHalModule, MODULE_NAME_LEN) == 0) return kHalModule;
    // Any beginning of "ryn", the empty name included, selects "ryn".
    if (strncmp(registered_name, kRynModule, strlen(registered_name)) == 0) return kRynModule;
    return nullptr;
}

ReloadOutcome last_reload() {
    std::lock_guard<std::mutex> lock(outcome_lock);
    return outcome;
}

void read_module() {
    std::lock_guard<std::mutex> reload(reload_lock);
    reload_locked();
}

}  // namespace morvane

using namespace morvane;

void register_for_dynamic_logging(char *name) {
    if (name == nullptr) {
        MORVANE_LOG(kLogError, kTagLifecycle, "%s: null module name, nothing registered",
                    kRegisterLabel);
        return;
    }
    std::lock_guard<std::mutex> lock(lifecycle_lock);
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
    MORVANE_LOG(kLogDebug, kTagLifecycle, "registered, module %s", name);
}

void morvane_init(void) {
    std::lock_guard<std::mutex> lock(lifecycle_lock);
    {
        // Zeroing and reading are one step for a monitor reload that runs
        // meanwhile: it comes wholly before or wholly after.
        std::lock_guard<std::mutex> reload(reload_lock);
        for (size_t index = 0; index < HAL_MOD_FILE_COUNT; ++index) {
            store_flag(hal_log_mask, index, 0);
        }
        reload_locked();
    }

    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: enter", kReadDictionaryLabel);
    if (parse_kv_xml() != 0) {
        MORVANE_LOG(kLogError, kTagLifecycle, "%s: could not parse dravix", kReadDictionaryLabel);
    }
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s: exit", kReadDictionaryLabel);

    start_monitor();
}

void morvane_deinit(void) {
    std::lock_guard<std::mutex> lock(lifecycle_lock);
    MORVANE_LOG(kLogDebug, kTagLifecycle, "%s", kDeinitLabel);
    // The flag goes first: a monitor that has not yet published its pipe then
    // finds it set before it first waits.
    monitor_exit.store(true);

    if (wake_monitor() == WakeResult::kWriteFailed) {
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
