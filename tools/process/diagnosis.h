// SPDX-License-Identifier: Apache-2.0
// Why a running service does or does not follow its configuration file, and
// what to do: reasoned from what the service's library says it saw (its
// account), the file now at the path as the service sees it, and whether
// the service's user may read that file.
//
//   const Diagnosis diagnosis = diagnose(state, service_access(state));
//   printf("cause: %s\nfix: %s\n", diagnosis.cause.c_str(), diagnosis.fix.c_str());
//
// No rule of the library is re-implemented here: the monitor's state, the
// watch, the registered names and each read's result are the library's own
// words; only the comparison of the watched inode with the path's is made
// here, from outside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/process/credentials.h"
#include "tools/process/process_inspect.h"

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
    // A word for scripts: following, following_read_failed, moved_away,
    // moved_away_replaced, renamed_onto, deleted, missing, created_after_start,
    // unreadable, policy_denied, no_watch, starting, never_started, stopped,
    // poll_failed, set_up_failed, not_created.
    std::string kind;
    std::string cause;  // one sentence, or two
    std::string fix;    // "" when nothing is to be done
};

Diagnosis diagnose(const ProcessState &state, const ServiceAccess &access);

// "process 2518 (uid audioserver)".
std::string service_name(const ProcessState &state, const ServiceAccess &access);

// One registered slot's last read in words: "read, no error",
// "cannot open the file: Permission denied", "malformed: unclosed token at
// line 2, column 3", "selects no module: never read".
std::string last_read_text(const morvane::AccountModule &module);

// The names the service registered, in slot order.
std::vector<std::string> registered_names(const morvane::Account &account);

}  // namespace morvanectl
