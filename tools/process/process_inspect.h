// SPDX-License-Identifier: Apache-2.0
// Reads the state of libmorvane in another running process, from outside.
//
//   ScanRequest request;                      // every process, 1 s at most
//   const ProcessScan scan = scan_processes(request);
//   for (const UnreadableProcess &skipped : scan.unreadable) ...  // named
//
// Everything comes from what the kernel shows any debugger, in this order:
// the process's /proc/PID/maps line of the library (its load address), the
// library's ELF note in memory, its account (log_control/account.h), which
// names the addresses the library uses for hal_log_mask and data, then the
// flags and the dictionary, copied with process_vm_readv. No file of the
// process is opened; only a library whose account predates those addresses
// (layout 1) is found through its ELF file's symbols instead. Nothing here
// asks for more rights than the caller has: without a debugger's rights the
// inspection fails with a sentence that says so.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "morvane_seams.h"
#include "tools/core/command_line.h"
#include "tools/core/flags.h"
#include "tools/process/state_words.h"

namespace morvanectl {

// The file and inode identity the kernel reports for a watch or a stat.
struct FileId {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint64_t inode = 0;
    bool operator==(const FileId &) const = default;
};

// The word of a live-reload verdict (tools/process/state_words.h).
inline const char *live_reload_name(LiveReload live_reload) {
    return word_of(kLiveReloads, live_reload);
}

struct ProcessState {
    pid_t pid = 0;
    std::string command;       // /proc/PID/comm
    std::string library;       // the library's path as the process maps it
    // The mapped file is no longer at that path (the maps name it
    // "... (deleted)"): the library was replaced on disk while it ran.
    bool library_replaced = false;
    int word_bits = 0;         // 32 or 64: the ELF class of the mapped library
    Flags flags{};             // hal_log_mask as the process holds it now
    uint64_t flags_address = 0;  // where the process uses hal_log_mask
    uint64_t library_start = 0;  // where its mapping of the library starts (read_account)
    LiveReload live_reload = LiveReload::kOff;
    std::string config_path;   // the path the process's library reads
    std::string config_view;   // the same file seen from here (/proc/PID/root/...)
    std::optional<FileId> watched;  // the inode of its modification watch
    std::optional<FileId> file;     // the inode now at the path, as it sees it
    bool dictionary_published = false;  // data is not null
    bool dictionary_loaded = false;     // ... its record's loaded is 1, its counts plausible
    int32_t dictionary_keys = 0;        // 0 to KV_MAX_ENTRIES
    int32_t dictionary_tags = 0;
    // What was read from the process but is not a value the library ever
    // writes there (a flag other than 0 or 1, a count outside the record's
    // room), one sentence each; nothing of it is shown as a fact.
    std::vector<std::string> implausible;
    bool dictionary_implausible = false;  // the record is among them
    // The library's own account (tools/process/account_reader.h): what it
    // registered, read, watches; live_reload and watched come from it.
    std::optional<morvane::Account> account;
};

struct InspectError {
    // One sentence: what could not be read and what it needs, e.g.
    // "cannot read process 123's memory: needs the rights of a debugger
    // (root, or the same user with ptrace allowed)".
    std::string text;
    // The process maps the library but could not be looked at (no rights,
    // memory beyond this tool's word, a bound reached, data that cannot be
    // this library's), as opposed to not existing or not mapping the
    // library. A scan lists such a process as one it could not look at.
    bool denied = false;
};

// A process the tool did not look at fully, and why: "cannot read its
// memory map: needs the rights of a debugger (...)", "skipped: its memory
// map is more than 4 MiB", "skipped: its account kept changing". Every one
// counts as a process that could not be looked at.
struct UnreadableProcess {
    pid_t pid = 0;
    std::string reason;
    // Its memory map could not be read for lack of rights: whether it maps
    // the library at all is unknown. Every process of another user is one
    // for a tool without root, so set and watch name these only with -v.
    bool no_rights = false;
};

// A scan's bounds. Another user's processes are input: each one gets a
// bounded amount of work, and the whole scan a deadline, past which the
// processes not yet looked at are named as such.
inline constexpr std::chrono::milliseconds kDefaultScanTimeout{1000};
inline constexpr std::chrono::milliseconds kLongestScanTimeout{3600 * 1000};
// The most of a process's /proc/PID/maps read in search of the library's
// line: 40,000 mappings of usual paths. A first pass reads at most
// kFirstMapsBytes of every process, so that a few huge maps are read only
// after every other process has been looked at.
inline constexpr size_t kMapsLimit = 4 << 20;
inline constexpr size_t kFirstMapsBytes = 256 << 10;

// Which processes a scan looks at, and for how long.
struct ScanRequest {
    // Only these processes (--pid, or a test's own); empty: every process.
    std::vector<pid_t> pids;
    // Only those whose configuration path, as each sees it, leads to this
    // file; tested first, before the maps are read.
    std::optional<FileId> reading;
    std::chrono::milliseconds timeout = kDefaultScanTimeout;
};

// What a scan found: every process that maps libmorvane.so (and, with
// `reading`, reads the file) and was looked at, and every one that could
// not be, with the reason.
struct ProcessScan {
    std::vector<ProcessState> processes;
    std::vector<UnreadableProcess> unreadable;
};

// Looks at the processes of the request. Reads /proc/PID/maps of each,
// bounded, and the memory of those that map the library; opens no file of
// theirs for a library that keeps its account in layout 2. Never waits:
// the deadline bounds the whole.
ProcessScan scan_processes(const ScanRequest &request);

// The seconds of --timeout: a number above 0 and at most an hour;
// nothing otherwise.
std::optional<std::chrono::milliseconds> parse_scan_timeout(const std::string &text);

// The bound of the command's look at processes: --timeout, else the default.
std::chrono::milliseconds scan_timeout(const CommandLine &command_line);

// The process's root directory (/proc/PID/root), as an O_PATH descriptor
// that paths inside that root are resolved against; empty with errno when
// it cannot be reached.
morvane::UniqueFd open_process_root(pid_t pid);

// Inspects one process, within the default deadline; nothing and the
// reason when it cannot. Allocates, reads files under /proc and, for a
// layout-1 library only, the library's file.
std::optional<ProcessState> inspect_process(
    pid_t pid, InspectError *error, std::chrono::milliseconds timeout = kDefaultScanTimeout);

// Reads the process's flags again, at the address an inspection found: one
// process_vm_readv of 51 words, cheap enough to poll. 0, or an errno value
// (ESRCH once the process has ended). No allocation.
int read_live_flags(const ProcessState &state, Flags *flags);

// A pid given on the command line: a positive decimal number.
std::optional<pid_t> parse_pid(const std::string &text);

}  // namespace morvanectl
