// SPDX-License-Identifier: Apache-2.0
// The library's account of itself: one record, written by the library as it
// works, that a tool in another process finds and copies.
//
//   // in the library, where the event happens:
//   account_note_monitor(MonitorState::kPollFailed, errno);
//   // in this process (tests):
//   const Account now = account_snapshot();
//   if (now.reloads > before.reloads) ...
//   // in another process: find the note named kAccountNoteName in the
//   // library's PT_NOTE segment, add its offset to the note's own address,
//   // copy the record, and keep the copy if account_copy_is_whole().
//
// What it holds: the registered names and the module each selects, the
// monitor's state (with the errno of a failure, and the system limit it
// met), the watch (device and inode, or why there is none), each registered
// module's last read (status, errno, expat's error and its line and column,
// the reload that made it), the count of finished reloads, the start call's
// dictionary read with the record it completed and its counts, and where the
// library's own code finds hal_log_mask and `data`, so that a tool reads the
// flags and the dictionary without opening any file of the process.
//
// The layout is fixed and the same for every ABI: only 32-bit words and
// characters, 4-byte aligned, 64-bit numbers and addresses split into two
// words (low first), no pointer; every offset is asserted below, so a 64-bit
// tool reads a 32-bit process with the same struct. A tool checks magic,
// layout version and size before it trusts any other field, and refuses a
// record it does not know.
//
// Consistency: `generation` is a sequence count, and the record carries its
// own check. A writer makes the count odd, writes its fields, stores the
// check of the record as it will be (account_checksum, with the closing
// count), and makes the count even again. A copy is whole when its count is
// even and its words match its check (account_copy_is_whole), whatever the
// order in which the copy's bytes were read: no memory model, no lock of the
// reader's and no order of the kernel's copy is relied on. Writers take a
// lock of their own (they come from the client threads and the monitor); no
// writer is on a hot path: registration, the start and stop calls, the
// monitor's set-up, events and end, the end of a reload, and a fork. The
// flags' readers (hal_log_mask) and the lookups never touch it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <optional>

namespace morvane {

inline constexpr uint32_t kAccountMagic = 0x4341564du;  // the bytes "MVAC" in memory
inline constexpr uint32_t kAccountLayoutVersion = 2;
inline constexpr int kAccountModules = 5;       // MAX_REGISTERED_MODULES
inline constexpr int kAccountNameLength = 64;   // MODULE_NAME_LEN

// The ELF note that says where the record is: in the library's PT_NOTE
// segment, owner name "morvane", type kAccountNoteType, and a descriptor of
// two 32-bit words: the record's address minus the descriptor's own address
// (a link-time constant, so the note needs no relocation), and the layout
// version.
inline constexpr char kAccountNoteName[] = "morvane";
inline constexpr uint32_t kAccountNoteType = 0x4d56u;
struct AccountNote {
    int32_t record_offset;
    uint32_t layout_version;
};
static_assert(sizeof(AccountNote) == 8);

enum class MonitorState : uint32_t {
    kNeverStarted = 0,  // no start call has created a monitor
    kStarting = 1,      // created; not yet waiting
    kRunning = 2,       // set up and waiting for modifications
    kStopped = 3,       // ended by morvane_deinit (or started after one)
    kPollFailed = 4,    // ended after a failed poll; monitor_error is its errno
    kSetUpFailed = 5,   // ended at once: no wake pipe; monitor_error is the errno
    kNotCreated = 6,    // the thread could not be created; monitor_error is the result
    kForked = 7,        // this process is a fork of one whose monitor was starting or
                        // running: that monitor is the parent's, none runs here
};

enum class WatchState : uint32_t {
    kNone = 0,        // no monitor has tried to watch yet (or this is a fork)
    kWatching = 1,    // a watch on the file with the device and inode below
    kNotAdded = 2,    // the monitor could not add it; watch_error (ENOENT: no file)
    kIgnored = 3,     // the kernel ended it (IN_IGNORED): the file's last link is
                      // gone, deleted or replaced by a rename onto the path
    kRemoved = 4,     // the monitor removed it as it ended
    kNoInstance = 5,  // no inotify instance; watch_error is inotify_init1's errno
};

// The system limit that a failed set-up step of the monitor met, so that a
// tool can name the setting to raise.
enum class AccountLimit : uint32_t {
    kNone = 0,
    kProcessFiles = 1,      // EMFILE with the process at its descriptor limit (RLIMIT_NOFILE)
    kSystemFiles = 2,       // ENFILE: the system's open files (fs.file-max)
    kInotifyInstances = 3,  // EMFILE from inotify_init1 below the descriptor limit:
                            // the user's instances (fs.inotify.max_user_instances)
    kInotifyWatches = 4,    // ENOSPC from inotify_add_watch: the user's watches
                            // (fs.inotify.max_user_watches)
};

enum class ModuleSelection : uint32_t { kNone = 0, kHal = 1, kRyn = 2 };

// One registered slot and its module's last read.
struct AccountModule {
    char name[kAccountNameLength];  // as registered, NUL-terminated
    uint32_t selects;               // ModuleSelection
    uint32_t reads;                 // reloads that read it; 0: never read
    int32_t status;                 // the last parse_log_xml status (0, -19, -12, -22)
    int32_t error;                  // errno of a failed open or read, else 0
    uint32_t xml_error;             // expat's XML_Error of a malformed file, else 0
    uint32_t line;                  // where expat stopped: line, from 1 (0: none)
    uint32_t column;                // ... and column, from 1 (0: none)
    uint32_t reload;                // the reload that read it last (the value
                                    // `reloads` took at its end); 0: never read
};

struct Account {
    uint32_t magic;
    uint32_t layout_version;
    uint32_t size;        // sizeof(Account)
    uint32_t generation;  // even when whole, odd while written
    uint32_t module_count;
    uint32_t monitor_state;  // MonitorState
    int32_t monitor_error;
    uint32_t watch_state;  // WatchState
    int32_t watch_error;
    uint32_t watch_device_major;
    uint32_t watch_device_minor;
    uint32_t watch_inode_low;
    uint32_t watch_inode_high;
    uint32_t last_event_mask;  // of the last inotify event the monitor read
    uint32_t reloads;          // reloads finished, the start call's included
    uint32_t monitors_started;
    int32_t dictionary_status;  // the last start call's parse_kv_xml status
    int32_t dictionary_error;
    uint32_t dictionary_xml_error;
    uint32_t dictionary_line;
    uint32_t dictionary_column;
    uint32_t dictionary_reads;  // start calls that read it; 0: never read
    // account_checksum() of the record as the write that ended last left it.
    uint32_t checksum_low;
    uint32_t checksum_high;
    // Where the library's own code finds hal_log_mask (51 words) and `data`
    // (one pointer of the library's word size): inside the library these
    // addresses resolve any copy relocation, so they are the client's live
    // objects. 0 until the library's first write of the record.
    uint32_t flags_address_low;
    uint32_t flags_address_high;
    uint32_t data_address_low;
    uint32_t data_address_high;
    // The dictionary record the last start call's read completed (as it was
    // published in `data`), 0 when that read failed or none was made; and
    // its completed graph keys and module tags.
    uint32_t dictionary_record_low;
    uint32_t dictionary_record_high;
    uint32_t dictionary_keys;
    uint32_t dictionary_tags;
    uint32_t limit;       // AccountLimit of the current monitor's failed set-up step
    uint32_t flag_count;  // words at flags_address: HAL_MOD_FILE_COUNT
    uint32_t reserved[2];
    AccountModule modules[kAccountModules];
};

// The layout every reader relies on, whatever the ABI.
static_assert(offsetof(AccountModule, selects) == 64 && offsetof(AccountModule, reads) == 68 &&
              offsetof(AccountModule, status) == 72 && offsetof(AccountModule, error) == 76 &&
              offsetof(AccountModule, xml_error) == 80 && offsetof(AccountModule, line) == 84 &&
              offsetof(AccountModule, column) == 88 && offsetof(AccountModule, reload) == 92 &&
              sizeof(AccountModule) == 96 && alignof(AccountModule) == 4);
static_assert(offsetof(Account, magic) == 0 && offsetof(Account, layout_version) == 4 &&
              offsetof(Account, size) == 8 && offsetof(Account, generation) == 12 &&
              offsetof(Account, module_count) == 16 && offsetof(Account, monitor_state) == 20 &&
              offsetof(Account, monitor_error) == 24 && offsetof(Account, watch_state) == 28 &&
              offsetof(Account, watch_error) == 32 &&
              offsetof(Account, watch_device_major) == 36 &&
              offsetof(Account, watch_device_minor) == 40 &&
              offsetof(Account, watch_inode_low) == 44 &&
              offsetof(Account, watch_inode_high) == 48 &&
              offsetof(Account, last_event_mask) == 52 && offsetof(Account, reloads) == 56 &&
              offsetof(Account, monitors_started) == 60 &&
              offsetof(Account, dictionary_status) == 64 &&
              offsetof(Account, dictionary_error) == 68 &&
              offsetof(Account, dictionary_xml_error) == 72 &&
              offsetof(Account, dictionary_line) == 76 &&
              offsetof(Account, dictionary_column) == 80 &&
              offsetof(Account, dictionary_reads) == 84);
static_assert(offsetof(Account, checksum_low) == 88 && offsetof(Account, checksum_high) == 92 &&
              offsetof(Account, flags_address_low) == 96 &&
              offsetof(Account, flags_address_high) == 100 &&
              offsetof(Account, data_address_low) == 104 &&
              offsetof(Account, data_address_high) == 108 &&
              offsetof(Account, dictionary_record_low) == 112 &&
              offsetof(Account, dictionary_record_high) == 116 &&
              offsetof(Account, dictionary_keys) == 120 &&
              offsetof(Account, dictionary_tags) == 124 && offsetof(Account, limit) == 128 &&
              offsetof(Account, flag_count) == 132 && offsetof(Account, reserved) == 136 &&
              offsetof(Account, modules) == 144 && sizeof(Account) == 624 &&
              alignof(Account) == 4);

inline constexpr uint64_t joined(uint32_t low, uint32_t high) {
    return (uint64_t{high} << 32) | low;
}

inline uint64_t watch_inode(const Account &account) {
    return joined(account.watch_inode_low, account.watch_inode_high);
}

// The torn-read check. The writer stores, as its last step before the
// closing even count, a 64-bit hash of every word of the record except the
// check's own two, with `generation` taken at that closing even value. A
// copy made by any means (process_vm_readv, whose byte order and memory
// order promise nothing on a weak memory model, or a plain memcpy) is whole
// when its own words hash to its own check: a copy that mixes two writes,
// or a write and the stretch before it, would need a 64-bit collision.
//
// The hash: the 78 pairs of words (low word first) other than the check are
// taken in order, each as one 64-bit lane through the round of xxHash64
// (acc = rotl(acc + lane * P2, 31) * P1), from the seed kAccountChecksumSeed,
// then xxHash64's final avalanche. constexpr, so the record loads with a
// check that holds.
inline constexpr uint64_t kAccountChecksumSeed = 0x4d564143636b7332ull;  // "2skcCAVM"

inline constexpr uint64_t account_checksum(const Account &account, uint32_t generation) {
    constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
    constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
    struct Words {
        uint32_t word[sizeof(Account) / 4];
    };
    const Words words = __builtin_bit_cast(Words, account);
    constexpr size_t kGenerationWord = offsetof(Account, generation) / 4;
    constexpr size_t kCheckWord = offsetof(Account, checksum_low) / 4;
    static_assert(kGenerationWord % 2 == 1 && kCheckWord % 2 == 0);
    uint64_t hash = kAccountChecksumSeed;
    for (size_t at = 0; at < sizeof(Account) / 4; at += 2) {
        if (at == kCheckWord) continue;
        const uint32_t high = at + 1 == kGenerationWord ? generation : words.word[at + 1];
        const uint64_t lane = joined(words.word[at], high);
        hash += lane * kPrime2;
        hash = (hash << 31) | (hash >> 33);
        hash *= kPrime1;
    }
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    hash ^= hash >> 32;
    return hash;
}

// The reader's rule, for any copy (this process's or another's), once its
// magic, layout and size are known: no writer was inside the record while
// it was copied.
inline constexpr bool account_copy_is_whole(const Account &copy) {
    return (copy.generation & 1u) == 0 &&
           account_checksum(copy, copy.generation) ==
               joined(copy.checksum_low, copy.checksum_high);
}

// The sequence count's rule, for a reader that also reads the count before
// and after its copy: no writer started or ended between the two.
inline bool account_copy_is_consistent(uint32_t before, uint32_t after) {
    return before == after && (before & 1u) == 0;
}

// What the last reload found, from a whole copy: the status of the first
// slot it read whose read failed, in slot order, or 0 (also before any
// reload); `*module` (if given) is that slot's selection.
int32_t last_reload_status(const Account &account, ModuleSelection *module = nullptr);

// What one read of an XML file ended with, as the reload records it.
struct ReadReport {
    int32_t status = 0;
    int32_t error = 0;
    uint32_t xml_error = 0;
    uint32_t line = 0;
    uint32_t column = 0;
};

// While one lives, the XML reads of this thread fill `report` (open and read
// errors, expat's error and position); afterwards the thread's reads report
// nowhere. No allocation, no lock.
class ReadReportScope {
  public:
    explicit ReadReportScope(ReadReport *report);
    ~ReadReportScope();
    ReadReportScope(const ReadReportScope &) = delete;
    ReadReportScope &operator=(const ReadReportScope &) = delete;

  private:
    ReadReport *previous_;
};

// The report the current thread's XML reads fill, or null.
ReadReport *current_read_report();

// The writers. Each takes the account's lock for a few stores; no
// allocation, no system call except where said.
void account_note_registered(int slot, const char *name, ModuleSelection selects);
// `limit`: the system limit a failed set-up step met (kSetUpFailed).
void account_note_monitor(MonitorState state, int error,
                          AccountLimit limit = AccountLimit::kNone);
// The monitor has ended: a running or starting monitor becomes stopped, a
// failure already noted stays.
void account_note_monitor_ended();
// kNotAdded and kNoInstance carry the failed call's errno and the limit it
// met; kWatching the watched file's device and inode.
void account_note_watch(WatchState state, int error, AccountLimit limit = AccountLimit::kNone,
                        uint32_t device_major = 0, uint32_t device_minor = 0,
                        uint64_t inode = 0);
// One inotify event read by the monitor; IN_IGNORED ends the watch.
void account_note_event(uint32_t mask);
// The end of one reload: each slot's report (reports[slot] for the slots
// below `slots` that select a module, `read` says which) and the count.
void account_note_reload(int slots, const ReadReport *reports, const bool *read);
// The start call's dictionary read: its report, and the record it completed
// (null when it failed) with its completed keys and tags.
void account_note_dictionary(const ReadReport &report, const void *record, int32_t keys,
                             int32_t tags);

// A whole copy of this process's record. Takes the writers' lock for one
// copy of the record; no allocation.
Account account_snapshot();

// Waits until a write of the record has ended since the copy that showed
// `generation`, or until `deadline`; returns the record then. Blocks on a
// condition variable that every write's end signals; for the tool and the
// tests, never for the library's own threads.
Account account_wait_past(uint32_t generation, std::chrono::steady_clock::time_point deadline);

// Waits, at most `timeout`, until `done(account)` holds for the record;
// returns it then, or nothing once the time is up.
template <typename Done>
std::optional<Account> account_wait_until(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Account now = account_snapshot();
    while (!done(now)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        now = account_wait_past(now.generation, deadline);
    }
    return now;
}

// The fork hooks (lifecycle.cpp runs them from its pthread_atfork handlers):
// before the fork the account's lock is taken, so the child inherits a
// whole record; after it, the parent releases it, and the child releases
// it, rebuilds the wake-up of the waiters (a parent's waiter does not exist
// in the child) and records that no monitor runs here.
void account_before_fork();
void account_after_fork_in_parent();
void account_after_fork_in_child();

}  // namespace morvane
