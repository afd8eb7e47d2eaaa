// SPDX-License-Identifier: Apache-2.0
// The account record and its writers; the layout is in account.h.
//
// Every field is stored through AtomicRef with release order inside the
// sequence count's odd stretch, so no field is seen before the odd count; the
// check of the whole record is stored last, then the even count, both with
// release order. A reader in another process copies the bytes with
// process_vm_readv in whatever order the kernel's copy takes them, and keeps
// the copy only when its words match its check (account.h). In this process
// the copy is made under the writers' lock instead.
#include "log_control/account.h"

#include <string.h>
#include <sys/inotify.h>

#include <atomic>
#include <new>

#include "log_control/atomic_ref.h"
#include "log_control/lifecycle.h"
#include "log_control/no_destructor.h"
#include "log_control/thread_annotations.h"
#include "morvane.h"

namespace morvane {

namespace {

constexpr Account initial_account() {
    Account account{};
    account.magic = kAccountMagic;
    account.layout_version = kAccountLayoutVersion;
    account.size = sizeof(Account);
    account.flag_count = HAL_MOD_FILE_COUNT;
    const uint64_t check = account_checksum(account, account.generation);
    account.checksum_low = static_cast<uint32_t>(check);
    account.checksum_high = static_cast<uint32_t>(check >> 32);
    return account;
}

}  // namespace

// Hidden, at an assembler name the note below can refer to. Constant-
// initialised: a tool may read it before any call of the library.
extern "C" {
__attribute__((visibility("hidden"))) constinit Account morvane_account_record =
    initial_account();
}

// The note is a link-time constant: the record's address minus the
// descriptor's, so it needs no relocation and survives strip (it is an
// allocated section of the PT_NOTE segment, not a symbol). %note, not @note:
// @ starts a comment in ARM assembly.
#define MORVANE_STRINGIFY_(x) #x
#define MORVANE_STRINGIFY(x) MORVANE_STRINGIFY_(x)
#define MORVANE_ACCOUNT_NOTE_TYPE 0x4d56
#define MORVANE_ACCOUNT_LAYOUT 2
static_assert(MORVANE_ACCOUNT_NOTE_TYPE == kAccountNoteType);
static_assert(MORVANE_ACCOUNT_LAYOUT == kAccountLayoutVersion);
static_assert(sizeof(kAccountNoteName) == 8);
asm(".pushsection .note.morvane.account,\"a\",%note\n"
    ".balign 4\n"
    ".long 8\n"  // sizeof(kAccountNoteName)
    ".long 8\n"  // sizeof(AccountNote)
    ".long " MORVANE_STRINGIFY(MORVANE_ACCOUNT_NOTE_TYPE) "\n"
    ".asciz \"morvane\"\n"
    ".balign 4\n"
    "1: .long morvane_account_record - 1b\n"
    ".long " MORVANE_STRINGIFY(MORVANE_ACCOUNT_LAYOUT) "\n"
    ".popsection\n");

namespace {

Account &record = morvane_account_record;
// The innermost lock: a writer may hold any other (lifecycle.h) and takes
// none while it holds this one.
constinit Mutex account_lock MORVANE_ACQUIRED_AFTER(lifecycle_lock, reload_lock, registry_lock);
thread_local ReadReport *read_report = nullptr;

// Release: no store of a field is seen before the odd count that precedes
// it. (A fence after the count would do the same, but ThreadSanitizer does
// not model fences; on the writers' cold paths the order per store is free.)
template <typename T>
void put(T &field, T value) {
    AtomicRef<T>(field).store(value, std::memory_order_release);
}

template <typename T>
T get(T &field) {
    return AtomicRef<T>(field).load(std::memory_order_relaxed);
}

// Signalled at the end of every write, for account_wait_past(). Built at
// its first use and never destroyed; rebuilt in a forked child, where a
// waiter of the parent's does not exist.
ConditionVariable &account_changed() {
    static NoDestructor<ConditionVariable> changed;
    return *changed;
}

void put_address(uint32_t &low, uint32_t &high, const void *address) {
    const uint64_t value = reinterpret_cast<uintptr_t>(address);
    put(low, static_cast<uint32_t>(value));
    put(high, static_cast<uint32_t>(value >> 32));
}

// Holds the account's lock and keeps the count odd for its life; at its end
// stores the check of the record as it leaves it, then the even count.
class MORVANE_SCOPED_CAPABILITY AccountWrite {
  public:
    AccountWrite() MORVANE_ACQUIRE(account_lock) {
        account_lock.lock();
        AtomicRef<uint32_t> generation(record.generation);
        generation.store(generation.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
        // The addresses the library's own code uses, known only once it is
        // loaded (the copy relocations are resolved): recorded by the first
        // write, the same ever after.
        if (get(record.flags_address_low) == 0 && get(record.flags_address_high) == 0) {
            put_address(record.flags_address_low, record.flags_address_high, hal_log_mask);
            put_address(record.data_address_low, record.data_address_high, &data);
        }
    }
    ~AccountWrite() MORVANE_RELEASE() {
        AtomicRef<uint32_t> generation(record.generation);
        const uint32_t closing = generation.load(std::memory_order_relaxed) + 1;
        const uint64_t check = account_checksum(record, closing);
        put(record.checksum_low, static_cast<uint32_t>(check));
        put(record.checksum_high, static_cast<uint32_t>(check >> 32));
        generation.store(closing, std::memory_order_release);
        account_lock.unlock();
        account_changed().notify_all();
    }
    AccountWrite(const AccountWrite &) = delete;
    AccountWrite &operator=(const AccountWrite &) = delete;
};

void put_report(AccountModule &module, const ReadReport &report) {
    put(module.status, report.status);
    put(module.error, report.error);
    put(module.xml_error, report.xml_error);
    put(module.line, report.line);
    put(module.column, report.column);
}

}  // namespace

ReadReportScope::ReadReportScope(ReadReport *report) : previous_(read_report) {
    read_report = report;
}

ReadReportScope::~ReadReportScope() { read_report = previous_; }

ReadReport *current_read_report() { return read_report; }

void account_note_registered(int slot, const char *name, ModuleSelection selects) {
    if (slot < 0 || slot >= kAccountModules) return;
    AccountWrite write;
    AccountModule &module = record.modules[slot];
    // The registry's slot holds at most 63 characters; so does this one.
    const size_t length = strnlen(name, kAccountNameLength - 1);
    for (size_t at = 0; at < kAccountNameLength; ++at) {
        put(module.name[at], at < length ? name[at] : '\0');
    }
    put(module.selects, static_cast<uint32_t>(selects));
    put(record.module_count, static_cast<uint32_t>(slot + 1));
}

void account_note_monitor(MonitorState state, int error, AccountLimit limit) {
    AccountWrite write;
    if (state == MonitorState::kStarting) {
        put(record.monitors_started, get(record.monitors_started) + 1);
        // A new monitor's watch is not yet made; the last one's is history,
        // and so is the limit its set-up met.
        put(record.watch_state, static_cast<uint32_t>(WatchState::kNone));
        put(record.watch_error, 0);
        put(record.limit, static_cast<uint32_t>(AccountLimit::kNone));
    }
    if (limit != AccountLimit::kNone) put(record.limit, static_cast<uint32_t>(limit));
    put(record.monitor_state, static_cast<uint32_t>(state));
    put(record.monitor_error, static_cast<int32_t>(error));
}

void account_note_monitor_ended() {
    AccountWrite write;
    const auto state = static_cast<MonitorState>(get(record.monitor_state));
    if (state == MonitorState::kStarting || state == MonitorState::kRunning) {
        put(record.monitor_state, static_cast<uint32_t>(MonitorState::kStopped));
        put(record.monitor_error, 0);
    }
}

void account_note_watch(WatchState state, int error, AccountLimit limit,
                        uint32_t device_major, uint32_t device_minor, uint64_t inode) {
    AccountWrite write;
    // The monitor's removal at its end does not hide why the kernel had
    // already ended the watch.
    if (state == WatchState::kRemoved &&
        static_cast<WatchState>(get(record.watch_state)) != WatchState::kWatching) {
        return;
    }
    put(record.watch_state, static_cast<uint32_t>(state));
    put(record.watch_error, static_cast<int32_t>(error));
    if (limit != AccountLimit::kNone) put(record.limit, static_cast<uint32_t>(limit));
    if (state == WatchState::kWatching || state == WatchState::kNone ||
        state == WatchState::kNotAdded || state == WatchState::kNoInstance) {
        put(record.watch_device_major, device_major);
        put(record.watch_device_minor, device_minor);
        put(record.watch_inode_low, static_cast<uint32_t>(inode));
        put(record.watch_inode_high, static_cast<uint32_t>(inode >> 32));
    }
}

void account_note_event(uint32_t mask) {
    AccountWrite write;
    put(record.last_event_mask, mask);
    // The device and inode stay: they name the file that was watched.
    if ((mask & IN_IGNORED) != 0) {
        put(record.watch_state, static_cast<uint32_t>(WatchState::kIgnored));
        put(record.watch_error, 0);
    }
}

void account_note_reload(int slots, const ReadReport *reports, const bool *read) {
    AccountWrite write;
    const uint32_t reload = get(record.reloads) + 1;
    for (int slot = 0; slot < slots && slot < kAccountModules; ++slot) {
        if (!read[slot]) continue;
        AccountModule &module = record.modules[slot];
        put(module.reads, get(module.reads) + 1);
        put(module.reload, reload);
        put_report(module, reports[slot]);
    }
    put(record.reloads, reload);
}

void account_note_dictionary(const ReadReport &report, const void *dictionary, int32_t keys,
                             int32_t tags) {
    AccountWrite write;
    put_address(record.dictionary_record_low, record.dictionary_record_high, dictionary);
    put(record.dictionary_keys, static_cast<uint32_t>(dictionary != nullptr ? keys : 0));
    put(record.dictionary_tags, static_cast<uint32_t>(dictionary != nullptr ? tags : 0));
    put(record.dictionary_status, report.status);
    put(record.dictionary_error, report.error);
    put(record.dictionary_xml_error, report.xml_error);
    put(record.dictionary_line, report.line);
    put(record.dictionary_column, report.column);
    put(record.dictionary_reads, get(record.dictionary_reads) + 1);
}

Account account_snapshot() {
    // Writers hold the lock for their whole odd stretch, so a copy made
    // under it is whole.
    MutexLock lock(account_lock);
    Account copy;
    memcpy(&copy, &record, sizeof(copy));
    return copy;
}

Account account_wait_past(uint32_t generation, std::chrono::steady_clock::time_point deadline) {
    ConditionVariable &changed = account_changed();
    MutexLock lock(account_lock);
    while (record.generation == generation && changed.wait_until(account_lock, deadline)) {
    }
    Account copy;
    memcpy(&copy, &record, sizeof(copy));
    return copy;
}

int32_t last_reload_status(const Account &account, ModuleSelection *module) {
    const uint32_t slots = account.module_count < kAccountModules ? account.module_count
                                                                  : kAccountModules;
    for (uint32_t slot = 0; account.reloads != 0 && slot < slots; ++slot) {
        const AccountModule &read = account.modules[slot];
        if (read.reload != account.reloads || read.status == 0) continue;
        if (module != nullptr) *module = static_cast<ModuleSelection>(read.selects);
        return read.status;
    }
    if (module != nullptr) *module = ModuleSelection::kNone;
    return 0;
}

// The lock is held across fork(), so the child's copy of the record is one
// that no writer was inside, and the child's lock is free.
void account_before_fork() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    account_changed();  // built before, so that no child finds it half built
    account_lock.lock();
}

void account_after_fork_in_parent() MORVANE_NO_THREAD_SAFETY_ANALYSIS { account_lock.unlock(); }

void account_after_fork_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    account_lock.unlock();
    // A parent's thread that waited is not in this process; the variable
    // may still count it, so the child starts from a new one.
    new (&account_changed()) ConditionVariable();
    AccountWrite write;
    const auto state = static_cast<MonitorState>(get(record.monitor_state));
    if (state == MonitorState::kStarting || state == MonitorState::kRunning) {
        put(record.monitor_state, static_cast<uint32_t>(MonitorState::kForked));
        put(record.monitor_error, 0);
        put(record.watch_state, static_cast<uint32_t>(WatchState::kNone));
        put(record.watch_error, 0);
        put(record.limit, static_cast<uint32_t>(AccountLimit::kNone));
        put(record.watch_device_major, 0u);
        put(record.watch_device_minor, 0u);
        put(record.watch_inode_low, 0u);
        put(record.watch_inode_high, 0u);
    }
}

}  // namespace morvane
