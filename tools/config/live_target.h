// SPDX-License-Identifier: Apache-2.0
// What set writes when running services follow the file: the text whose
// next reload gives each of them exactly what a fresh start of it would.
//
//   const LiveTarget target = plan_live_target(text, settings, services);
//   if (target.edit.error.empty() && target.rewrite) ... write target.edit.text
//
// A reload clears no flag: a file that the text leaves out keeps, in a
// running service, whatever an earlier text or a module-wide switch set.
// The plan takes each service's live flags and lists every file whose
// reload would otherwise differ from a fresh start, so that what the file
// says is what the services hold after their next reload. The library's
// reader decides both sides: the text is read once from all flags off (a
// fresh start) and once from each service's live flags (its reload).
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

struct LiveTarget {
    EditResult edit;  // the text to write; edit.error says why there is none
    // Per service, in order: what its next reload of edit.text gives, which
    // is what a fresh start of it gives.
    std::vector<Flags> asked;
    // Whether the file must be written: the text changes, or a service does
    // not hold what was asked though the text already says it (the same text
    // is then written again, so that the service reloads).
    bool rewrite = false;
};

// Allocates; reads each candidate text twice per service with the library's
// reader (through a private temporary file).
LiveTarget plan_live_target(const std::string &text, const std::vector<Setting> &settings,
                            const std::vector<FollowingService> &services);

}  // namespace morvanectl
