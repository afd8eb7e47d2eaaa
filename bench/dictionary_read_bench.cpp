// The dictionary read, parse_kv_xml, on a full dictionary (128 keys of 32
// values, 64 graph and 64 calibration pairs, 128 tags of 8 pairs) beside its
// exact floor: expat streaming the same bytes with the same 1024-byte
// feeding, making from the same element's handlers the reader's own calls
// (the same log lines with the same formats and arguments, the same
// str_parms_create and str_parms_add_str calls, the line per piece). Before
// any timing both run once with a recording logger: their lines must be
// identical, and the floor's sets must hold the reader's pairs. A second
// floor, expat with empty handlers, then the sets built from recorded texts
// and the lines replayed through "%s", is shown beside it.
//
// Every parse keeps its record and its sets for good, as the library does;
// the floors keep their sets too, so both sides grow the heap alike.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "support/dictionary_files.h"
#include "support/floors.h"
#include "support/log_sinks.h"
#include "support/side_by_side.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

struct Fixture {
    std::string path;
    size_t bytes = 0;
    std::vector<PairSet> sets;
    std::vector<LoggedLine> lines;
    CallPlan plan;
    std::string error;  // empty when the fixture is sound
};

// Writes the dictionary, reads it once, and checks the exact floor against
// the reader: the same lines, the same sets.
Fixture make_fixture() {
    Fixture f;
    f.path = scratch_file("dictionary_full.xml");
    if (!write_dictionary(f.path, kFullDictionary, 0, &f.sets)) {
        f.error = "the full dictionary cannot be written";
        return f;
    }
    f.bytes = file_size(f.path);
    use_dictionary_file(f.path);
    int32_t status = -1;
    f.lines = record_log_lines([&f, &status] { status = parse_kv_xml(); });
    if (status != 0 || !plan_dictionary_calls(f.path.c_str(), f.plan)) {
        f.error = "the full dictionary cannot be read";
        return f;
    }
    bool floor_ok = false;
    std::vector<str_parms *> floor_sets;
    const std::vector<LoggedLine> floor_lines = record_log_lines(
        [&] { floor_ok = dictionary_exact_floor(f.path.c_str(), f.plan, &floor_sets); });
    std::string difference;
    if (!floor_ok) {
        f.error = "the exact floor cannot read the dictionary";
    } else if (!same_lines(f.lines, floor_lines, difference)) {
        f.error = "reader and exact floor log different lines: " + difference;
    } else if (!same_sets_as_record(floor_sets, difference)) {
        f.error = "reader and exact floor build different sets: " + difference;
    }
    return f;
}

const Fixture *prepare(benchmark::State &state, LogLevel level) {
    static const Fixture fixture = make_fixture();
    if (!fixture.error.empty()) {
        fprintf(stderr, "dictionary_read: %s\n", fixture.error.c_str());
        state.SkipWithError(fixture.error.c_str());
        return nullptr;
    }
    use_dictionary_file(fixture.path);
    use_null_logger();
    set_log_level(level);
    state.counters["file_bytes"] = static_cast<double>(fixture.bytes);
    state.counters["log_calls"] = static_cast<double>(fixture.lines.size());
    return &fixture;
}

bool read_dictionary() { return parse_kv_xml() == 0; }

void read_beside_exact_floor(benchmark::State &state, LogLevel level) {
    const Fixture *f = prepare(state, level);
    if (f == nullptr) return;
    run_side_by_side(state, read_dictionary,
                     [f] { return dictionary_exact_floor(f->path.c_str(), f->plan); });
}

void read_beside_replay_floor(benchmark::State &state, LogLevel level) {
    const Fixture *f = prepare(state, level);
    if (f == nullptr) return;
    run_side_by_side(state, read_dictionary, [f] {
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
