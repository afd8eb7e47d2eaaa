// SPDX-License-Identifier: Apache-2.0
#include "tools/config/live_target.h"

#include <string.h>

#include "morvane_seams.h"

namespace morvanectl {
namespace {

bool same(const Flags &a, const Flags &b, int row) { return (a[row] == 1) == (b[row] == 1); }

// The modules whose elements a reload of these names reads, as the library
// selects them.
std::array<bool, 2> modules_read(const std::vector<std::string> &names) {
    std::array<bool, 2> reads{};
    for (const std::string &name : names) {
        const char *module = morvane::select_module(name.c_str());
        if (module != nullptr) reads[strcmp(module, "hal") == 0 ? kHal : kRyn] = true;
    }
    return reads;
}

Module other_module(Module module) { return module == kHal ? kRyn : kHal; }

}  // namespace

RowSet rows_named(const std::vector<Setting> &settings) {
    RowSet rows{};
    for (const Setting &setting : settings) {
        if (setting.kind == Setting::Kind::kFileSwitch) {
            for (const int row : setting.rows) rows[row] = true;
            continue;
        }
        for (int row = 0; row < kFileCount; ++row) {
            rows[row] = rows[row] || module_of_row(row) == setting.module;
        }
    }
    return rows;
}

LiveTarget plan_live_target(const std::string &text, const std::vector<Setting> &settings,
                            const std::vector<FollowingService> &services) {
    LiveTarget target;
    target.edit = edit_config(text, settings);
    if (!target.edit.error.empty()) return target;
    // What each service's fresh start gives as the settings alone edit the
    // text: a file listed off inside another module's element must not
    // change it, for any service.
    std::vector<Flags> intended;
    for (const FollowingService &service : services) {
        const ConfigReading fresh = read_document(target.edit.text, service.modules);
        if (fresh.status != 0) {
            target.edit.error = "the library's reader fails on the edited text";
            return target;
        }
        intended.push_back(fresh.flags);
    }
    Listing listing;
    RowSet refused{};  // never listed off inside another module's element
    std::vector<Flags> reloads(services.size());
    // Each pass lists files or refuses one such listing for good, so the
    // loop ends by the time every file is listed or refused. The first pass
    // lists nothing: its text is the settings' edit, already made.
    for (bool first = true, more = true; more; first = false) {
        more = false;
        if (!first) target.edit = edit_config(text, settings, listing);
        if (!target.edit.error.empty()) return target;
        target.services.assign(services.size(), ServicePlan{});
        for (size_t i = 0; i < services.size(); ++i) {
            const FollowingService &service = services[i];
            const ConfigReading fresh = read_document(target.edit.text, service.modules);
            const ConfigReading reload =
                read_document(target.edit.text, service.modules, service.live);
            if (fresh.status != 0 || reload.status != 0) {
                target.edit.error = "the library's reader fails on the edited text";
                return target;
            }
            target.services[i].asked = fresh.flags;
            reloads[i] = reload.flags;
            const std::array<bool, 2> reads = modules_read(service.modules);
            for (int row = 0; row < kFileCount; ++row) {
                if (!same(fresh.flags, intended[i], row)) {
                    for (RowSet &off : listing.off_inside) {
                        more = more || off[row];
                        refused[row] = refused[row] || off[row];
                        off[row] = false;
                    }
                }
                if (same(fresh.flags, reload.flags, row)) continue;
                const Module own = module_of_row(row);
                bool &own_listed = listing.own[row];
                bool &off_listed = listing.off_inside[other_module(own)][row];
                if (reads[own] && !own_listed) {
                    own_listed = more = true;
                } else if (!reads[own] && reads[other_module(own)] && !refused[row] &&
                           !off_listed) {
                    off_listed = more = true;
                }
            }
        }
    }
    const RowSet named = rows_named(settings);
    target.rewrite = target.edit.text != text;
    for (size_t i = 0; i < services.size(); ++i) {
        ServicePlan &plan = target.services[i];
        const std::array<bool, 2> reads = modules_read(services[i].modules);
        for (int row = 0; row < kFileCount; ++row) {
            const bool changes = !same(reloads[i], services[i].live, row);
            target.rewrite = target.rewrite || changes;
            plan.unsettled[row] = !same(reloads[i], plan.asked, row);
            plan.judged[row] = named[row] || changes;
            const Module own = module_of_row(row);
            if (changes && !reads[own] && listing.off_inside[other_module(own)][row]) {
                plan.cleared[row] = true;
                plan.reads = other_module(own);
            }
        }
    }
    return target;
}

}  // namespace morvanectl
