// SPDX-License-Identifier: Apache-2.0
// The dictionary read, parse_kv_xml, on a full dictionary (128 keys of 32
// values, 64 graph and 64 calibration pairs, 128 tags of 8 pairs) beside its
// exact floor: expat streaming the same bytes with the same 1024-byte
// feeding, making from the same element's handlers the reader's own calls
// (the same log lines with the same formats and arguments, the same
// str_parms_create and str_parms_add_str calls, the line per piece). Before
// any timing both run once with a recording logger: their lines must be
// identical, and the floor's sets must hold the reader's pairs (see
// read_fixtures.h). A second floor, expat with empty handlers, then the sets
// built from recorded texts and the lines replayed through "%s", is shown
// beside it.
//
// Every parse keeps its record and its sets for good, as the library does;
// the floors keep their sets too, so both sides grow the heap alike.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "support/floors.h"
#include "support/log_sinks.h"
#include "support/read_fixtures.h"
#include "support/side_by_side.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

const ReadFixture *prepare(benchmark::State &state, LogLevel level) {
    const ReadFixture &f = dictionary_fixture();
    if (!f.error.empty()) {
        fprintf(stderr, "dictionary_read: %s\n", f.error.c_str());
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    use_null_logger();
    set_log_level(level);
    state.counters["file_bytes"] = static_cast<double>(f.bytes);
    state.counters["log_calls"] = static_cast<double>(f.lines.size());
    return &f;
}

void read_beside_exact_floor(benchmark::State &state, LogLevel level) {
    const ReadFixture *f = prepare(state, level);
    if (f == nullptr) return;
    run_side_by_side(state, [f] { return read_dictionary(*f); },
                     [f] { return dictionary_floor(*f); });
}

void read_beside_replay_floor(benchmark::State &state, LogLevel level) {
    const ReadFixture *f = prepare(state, level);
    if (f == nullptr) return;
    run_side_by_side(state, [f] { return read_dictionary(*f); }, [f] {
        if (!expat_read_with_empty_handlers(f->path.c_str())) return false;
        build_pair_sets(f->sets);
        replay_log_lines(f->lines);
        return true;
    });
}

const bool registered = [] {
    for (LogLevel level : {LogLevel::verbose, LogLevel::host_default}) {
        const std::string name = std::string("dictionary_read/full/") + log_level_name(level);
        benchmark::RegisterBenchmark(name.c_str(), read_beside_exact_floor, level)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        add_summary_row({kDictionaryReadRows,
                         std::string("dictionary read, full, ") + log_level_name(level),
                         {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                         Unit::nanoseconds, 1.02});
        const std::string replay = name + "/replay_floor";
        benchmark::RegisterBenchmark(replay.c_str(), read_beside_replay_floor, level)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        add_summary_row({kDictionaryReadRows, "  the same / sets and lines replayed",
                         {replay, "measured_ns"}, {replay, "floor_ns"}, Compare::ratio,
                         Unit::nanoseconds, kNoGoal});
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
