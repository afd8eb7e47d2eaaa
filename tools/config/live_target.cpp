// SPDX-License-Identifier: Apache-2.0
#include "tools/config/live_target.h"

namespace morvanectl {
LiveTarget plan_live_target(const std::string &text, const std::vector<Setting> &settings,
                            const std::vector<FollowingService> &services) {
    LiveTarget target;
    RowSet listed{};
    // Listing a file settles its flag for every service, so each pass adds
    // files and the loop ends by the time every file is listed.
    for (;;) {
        target.edit = edit_config(text, settings, listed);
        if (!target.edit.error.empty()) return target;
        target.asked.clear();
        bool more = false;
        for (const FollowingService &service : services) {
            const ConfigReading fresh = read_document(target.edit.text, service.modules);
            const ConfigReading reload =
                read_document(target.edit.text, service.modules, service.live);
            if (fresh.status != 0 || reload.status != 0) {
                target.edit.error = "the library's reader fails on the edited text";
                return target;
            }
            for (int row = 0; row < kFileCount; ++row) {
                if ((fresh.flags[row] == 1) == (reload.flags[row] == 1) || listed[row]) continue;
                listed[row] = true;
                more = true;
            }
            target.asked.push_back(fresh.flags);
        }
        if (!more) break;
    }
    // Every service's reload now gives its fresh start; whether one of them
    // still has to reload to hold it decides a write of the same text.
    target.rewrite = target.edit.text != text;
    for (size_t i = 0; i < services.size(); ++i) {
        target.rewrite = target.rewrite || !same_flags(services[i].live, target.asked[i]);
    }
    return target;
}

}  // namespace morvanectl
