// SPDX-License-Identifier: Apache-2.0
// Why a running service does or does not follow its configuration file, and
// what to do: reasoned from what the service's library says it saw (its
// account), the file now at the path as the service sees it, and whether
// the service's user may read that file.
//
//   const ServiceAccess access = service_access(state);
//   const Diagnosis diagnosis = diagnose(state, access, {*access.credentials});
//   printf("cause: %s\nfix: %s\n", diagnosis.cause.c_str(), diagnosis.fix.c_str());
//
// No rule of the library is re-implemented here: the monitor's state, the
// watch, the registered names and each read's result are the library's own
// words; only the comparison of the watched inode with the path's, the
// mounts of the service and the rights of its user are looked at from
// outside. Causes are tried in the order the service meets them: its
// monitor, the folder before the file, a mount before the inode under it,
// a limit before a restart.
//
// A fix is a command or words. `command` is one shell command line that,
// run as printed by the user who runs the tool, mends the case (after a
// restart of the service when `restart` is set); paths in it are those this
// tool reaches (/proc/PID/root/... when the service runs in another root).
// Without a command, `note` says why none can and what to do instead. A fix
// for rights suits every service of the file: the group they share gets the
// read (or search) right; no user gets the file and no other user a right.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/process/credentials.h"
#include "tools/process/process_inspect.h"
#include "tools/process/state_words.h"

namespace morvanectl {

// Whether the service's user may read its configuration file.
struct ServiceAccess {
    std::optional<Credentials> credentials;  // nothing when /proc/PID/status is closed
    FileAccess file;                         // meaningful with credentials only
};

// Reads the process's credentials and checks them against the file at its
// configuration path, inside its root.
ServiceAccess service_access(const ProcessState &state);

struct Diagnosis {
    Cause kind = Cause::kStarting;
    std::string cause;    // one sentence, or two
    std::string command;  // a shell command line that mends it, or ""
    bool restart = false;  // the service is to be restarted (after the command)
    std::string note;      // why no command can, or what the command costs; or ""
    // All of it on one line (JSON's "fix", set's notes); "" when nothing is
    // to be done.
    std::string fix;
};

// `sharing`: the credentials of every service that reads the same file,
// this one's among them, so that a fix of rights suits them all.
Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access,
                   const std::vector<Credentials> &sharing);
// The same for this service alone.
Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access);

// "process 2518 (uid audioserver)".
std::string service_name(const ProcessState &state, const ServiceAccess &access);

// The path inside the process's root as this tool reaches it: the path
// itself when both share a root, else /proc/PID/root/PATH.
std::string reached_path(pid_t pid, const std::string &path);

// One registered slot's last read in words: "read, no error",
// "cannot open the file: Permission denied", "malformed: unclosed token at
// line 2, column 3", "selects no module: never read".
std::string last_read_text(const morvane::AccountModule &module);

// The names the service registered, in slot order.
std::vector<std::string> registered_names(const morvane::Account &account);

}  // namespace morvanectl
