// SPDX-License-Identifier: Apache-2.0
// What set writes when running services follow the file: the text whose
// next reload gives each of them what a fresh start of it would.
//
//   const LiveTarget target = plan_live_target(text, settings, services);
//   if (target.edit.error.empty() && target.rewrite) ... write target.edit.text
//
// A reload clears no flag: a file that the text leaves out keeps, in a
// running service, whatever an earlier text or a module-wide switch set.
// The plan takes each service's live flags and lists every file whose
// reload would otherwise differ from a fresh start: in its own module's
// element, or, for a service that reads one module alone, off inside that
// module's element (a file element may name any file). The library's reader
// decides both sides: the text is read once from all flags off (a fresh
// start) and once from each service's live flags (its reload).
#pragma once

#include <string>
#include <vector>

#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/settings.h"

namespace morvanectl {

// A running service that follows the file, as the plan sees it.
struct FollowingService {
    Flags live{};                      // its flags now
    std::vector<std::string> modules;  // the names its reload reads, in order
};

// What one service's next reload of the planned text does.
struct ServicePlan {
    Flags asked{};  // what a fresh start of it gives, which its reload aims at
    // The rows set confirms: those the settings name, and those its reload
    // changes. Other rows where it differs from `asked` are only noted.
    RowSet judged{};
    // Rows its reload of the text cannot bring to `asked` (no text can: it
    // reads no element that may list them without changing what another
    // service is given).
    RowSet unsettled{};
    // Files of a module it does not read that it still logs, which the
    // text lists off inside the element of the module it reads.
    RowSet cleared{};
    Module reads = kHal;  // the module whose element lists them (with cleared)
};

struct LiveTarget {
    EditResult edit;  // the text to write; edit.error says why there is none
    std::vector<ServicePlan> services;  // per service, in order
    // Whether the file must be written: the text changes, or a service's
    // reload changes a flag though the text already says it (the same text
    // is then written again, so that the service reloads).
    bool rewrite = false;
};

// The rows that the settings name: a file switch its files, a module's
// mode or module-wide switch every file of the module.
RowSet rows_named(const std::vector<Setting> &settings);

// Allocates; reads each candidate text twice per service with the library's
// reader (through a private temporary file).
LiveTarget plan_live_target(const std::string &text, const std::vector<Setting> &settings,
                            const std::vector<FollowingService> &services);

}  // namespace morvanectl
