// SPDX-License-Identifier: Apache-2.0
// What the library's account of itself costs a reload: everything the
// library does for it once per modification of the file (the monitor's note
// of the event, a report scope around each module's read, the end-of-reload
// write of both slots and the count), beside the reload it accompanies,
// read_module() of "hal" and "ryn" on the typical configuration. No other
// hot path writes the account: a flag test reads hal_log_mask only, the
// lookups read the dictionary only, and a read that succeeds never reaches
// the report. The ratio is the share of a reload the account takes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/inotify.h>

#include <string>

#include "log_control/account.h"
#include "log_control/lifecycle.h"
#include "morvane.h"
#include "support/bench_files.h"
#include "support/log_sinks.h"
#include "support/side_by_side.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

// The account's work for one reload of two modules, as the library does it.
bool account_work_of_one_reload() {
    account_note_event(IN_MODIFY);
    ReadReport reports[2];
    const bool read[2] = {true, true};
    for (ReadReport &report : reports) {
        ReadReportScope scope(&report);
        benchmark::DoNotOptimize(current_read_report());
    }
    account_note_reload(2, reports, read);
    return true;
}

void account_beside_reload(benchmark::State &state) {
    const std::string config = scratch_file("account_typical.xml");
    if (!write_file(config, typical_config())) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    use_config_file(config);
    // Registered once per process; a second run of this benchmark finds
    // them already there.
    static const bool registered = [] {
        char hal[] = "hal";
        char ryn[] = "ryn";
        register_for_dynamic_logging(hal);
        register_for_dynamic_logging(ryn);
        return true;
    }();
    benchmark::DoNotOptimize(registered);
    use_null_logger();
    set_log_level(LogLevel::verbose);
    const uint32_t before = account_snapshot().reloads;
    run_side_by_side(state, account_work_of_one_reload, [] {
        read_module();
        return true;
    });
    // Both sides count a reload: the floor's are real ones.
    state.counters["reloads"] = account_snapshot().reloads - before;
}

[[maybe_unused]] const bool registered = [] {
    benchmark::RegisterBenchmark("account/one_reload_vs_reload", account_beside_reload)
        ->UseManualTime();
    add_summary_row({kReloadRows, "account writes of one reload / the reload itself",
                     {"account/one_reload_vs_reload", "measured_ns"},
                     {"account/one_reload_vs_reload", "floor_ns"}, Compare::ratio,
                     Unit::nanoseconds, 0.01});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
