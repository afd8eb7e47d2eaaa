// SPDX-License-Identifier: Apache-2.0
// Reads the state of libmorvane in another running process, from outside.
//
//   InspectError error;
//   const std::optional<ProcessState> state = inspect_process(pid, &error);
//   if (!state) fprintf(stderr, "morvanectl: %s\n", error.text.c_str());
//
// Everything comes from what the kernel shows any debugger: /proc/PID/maps
// for the mapped library and its load address, the library's ELF file (its
// dynamic symbol table, 32-bit or 64-bit) for the addresses of hal_log_mask
// and data, process_vm_readv for their values and for the library's account
// of itself (its monitor, its watch, its reads). Nothing here
// asks for more rights than the caller has: without a debugger's rights the
// inspection fails with a sentence that says so.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane_seams.h"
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
    // The process cannot be inspected, as opposed to not existing or not
    // mapping the library.
    // (or, the process's memory lies beyond what this tool's word can
    // address: a 64-bit process seen by a 32-bit morvanectl). A scan lists
    // such a process as one it could not look at.
    bool denied = false;
};

// A process the tool could not look at, and why ("cannot read its memory
// map: needs the rights of a debugger (...)").
struct UnreadableProcess {
    pid_t pid = 0;
    std::string reason;
};

// The processes that map libmorvane.so, by pid, and those that could not be
// looked at for lack of rights. Reads /proc/*/maps.
struct ProcessScan {
    std::vector<pid_t> pids;
    std::vector<UnreadableProcess> unreadable;
};
ProcessScan find_library_processes();

// The process's root directory (/proc/PID/root), as an O_PATH descriptor
// that paths inside that root are resolved against; empty with errno when
// it cannot be reached.
morvane::UniqueFd open_process_root(pid_t pid);

// Inspects one process; nothing and the reason when it cannot. Allocates,
// reads files under /proc and the library's file.
std::optional<ProcessState> inspect_process(pid_t pid, InspectError *error);

// Reads the process's flags again, at the address an inspection found: one
// process_vm_readv of 51 words, cheap enough to poll. 0, or an errno value
// (ESRCH once the process has ended). No allocation.
int read_live_flags(const ProcessState &state, Flags *flags);

// A pid given on the command line: a positive decimal number.
std::optional<pid_t> parse_pid(const std::string &text);

}  // namespace morvanectl
