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
//   // and copy the record with account_copy_is_consistent() around it.
//
// What it holds: the registered names and the module each selects, the
// monitor's state (with the errno of a failure), the watch (device and inode,
// or why there is none), each registered module's last read (status, errno,
// expat's error and its line and column), the count of finished reloads and
// the start call's dictionary read.
//
// The layout is fixed and the same for every ABI: only 32-bit words and
// characters, 4-byte aligned, 64-bit numbers split into two words, no
// pointer; every offset is asserted below, so a 64-bit tool reads a 32-bit
// process with the same struct. A tool checks magic, layout version and size
// before it trusts any other field, and refuses a record it does not know.
//
// Consistency: `generation` is a sequence count. A writer makes it odd, writes
// its fields, and makes it even again; a reader takes the count, copies the
// record, and takes the count again: the copy is whole when both counts are
// the same even number. Writers take a lock of their own (they come from the
// client threads and the monitor); no writer is on a hot path: registration,
// the start and stop calls, the monitor's set-up, events and end, and the end
// of a reload. The flags' readers (hal_log_mask) and the lookups never touch
// it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace morvane {

inline constexpr uint32_t kAccountMagic = 0x4341564du;  // the bytes "MVAC" in memory
inline constexpr uint32_t kAccountLayoutVersion = 1;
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
};

enum class WatchState : uint32_t {
    kNone = 0,      // no monitor has tried to watch yet
    kWatching = 1,  // a watch on the file with the device and inode below
    kNotAdded = 2,  // the monitor could not add it; watch_error (ENOENT: no file)
    kIgnored = 3,   // the kernel ended it (IN_IGNORED): the file's last link is
                    // gone, deleted or replaced by a rename onto the path
    kRemoved = 4,   // the monitor removed it as it ended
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
    uint32_t reserved;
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
    uint32_t reserved[2];
    AccountModule modules[kAccountModules];
};

// The layout every reader relies on, whatever the ABI.
static_assert(offsetof(AccountModule, selects) == 64 && offsetof(AccountModule, reads) == 68 &&
              offsetof(AccountModule, status) == 72 && offsetof(AccountModule, error) == 76 &&
              offsetof(AccountModule, xml_error) == 80 && offsetof(AccountModule, line) == 84 &&
              offsetof(AccountModule, column) == 88 && sizeof(AccountModule) == 96);
static_assert(offsetof(Account, generation) == 12 && offsetof(Account, module_count) == 16 &&
              offsetof(Account, monitor_state) == 20 && offsetof(Account, watch_state) == 28 &&
              offsetof(Account, watch_device_major) == 36 &&
              offsetof(Account, watch_inode_low) == 44 && offsetof(Account, reloads) == 56 &&
              offsetof(Account, dictionary_status) == 64 &&
              offsetof(Account, dictionary_reads) == 84 && offsetof(Account, modules) == 96 &&
              sizeof(Account) == 576 && alignof(Account) == 4);

inline uint64_t watch_inode(const Account &account) {
    return (uint64_t{account.watch_inode_high} << 32) | account.watch_inode_low;
}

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
void account_note_monitor(MonitorState state, int error);
// The monitor has ended: a running or starting monitor becomes stopped, a
// failure already noted stays.
void account_note_monitor_ended();
void account_note_watch(WatchState state, int error, uint32_t device_major = 0,
                        uint32_t device_minor = 0, uint64_t inode = 0);
// One inotify event read by the monitor; IN_IGNORED ends the watch.
void account_note_event(uint32_t mask);
// The end of one reload: each slot's report (reports[slot] for the slots
// below `slots` that select a module, `read` says which) and the count.
void account_note_reload(int slots, const ReadReport *reports, const bool *read);
void account_note_dictionary(const ReadReport &report);

// A whole copy of this process's record. Takes the writers' lock for one
// copy of the record; no allocation.
Account account_snapshot();

// The reader's rule, for any copy (this process's or another's): the two
// counts taken before and after the copy show no writer inside it.
inline bool account_copy_is_consistent(uint32_t before, uint32_t after) {
    return before == after && (before & 1u) == 0;
}

}  // namespace morvane
