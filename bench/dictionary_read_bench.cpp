// The dictionary read, parse_kv_xml, on a full dictionary (128 keys of 32
// values, 64 graph and 64 calibration pairs, 128 tags of 8 pairs) beside its
// floor: expat streaming the same bytes with the same 1024-byte feeding and
// empty handlers, the same str_parms_create and str_parms_add_str calls with
// the same texts, and the reader's own log lines sent again through %s.
//
// Every parse keeps its record and its sets for good, as the library does;
// the floor keeps its sets too, so both sides grow the heap alike.
#include <benchmark/benchmark.h>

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
    int32_t status = -1;
};

const Fixture &full_dictionary() {
    static const Fixture fixture = [] {
        Fixture f;
        f.path = scratch_file("dictionary_full.xml");
        if (!write_dictionary(f.path, kFullDictionary, 0, &f.sets)) return f;
        f.bytes = file_size(f.path);
        use_dictionary_file(f.path);
        f.lines = record_log_lines([&f] { f.status = parse_kv_xml(); });
        return f;
    }();
    return fixture;
}

void read_beside_floor(benchmark::State &state, LogLevel level) {
    const Fixture &f = full_dictionary();
    if (f.status != 0) {
        state.SkipWithError("the full dictionary cannot be read");
        return;
    }
    use_dictionary_file(f.path);
    use_null_logger();
    set_log_level(level);
    run_side_by_side(
        state, [] { return parse_kv_xml() == 0; },
        [&f] {
            if (!expat_read_with_empty_handlers(f.path.c_str())) return false;
            build_pair_sets(f.sets);
            replay_log_lines(f.lines);
            return true;
        });
    state.counters["file_bytes"] = static_cast<double>(f.bytes);
    state.counters["log_calls"] = static_cast<double>(f.lines.size());
}

const bool registered = [] {
    for (LogLevel level : {LogLevel::verbose, LogLevel::host_default}) {
        const std::string name = std::string("dictionary_read/full/") + log_level_name(level);
        benchmark::RegisterBenchmark(name.c_str(), read_beside_floor, level)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        add_summary_row({kDictionaryReadRows,
                         std::string("dictionary read, full, ") + log_level_name(level),
                         {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                         Unit::nanoseconds, level == LogLevel::verbose ? 1.20 : kNoGoal});
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
