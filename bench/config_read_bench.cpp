// SPDX-License-Identifier: Apache-2.0
// The configuration read as the reload runs it, parse_log_xml("hal",
// hal_log_mask, 51), beside its exact floor: expat streaming the same bytes
// with the same 1024-byte feeding, whose start handler makes the reader's own
// log calls for that element (same priority, tag, literal format and
// arguments) and nothing else. Before any timing, both are run once with a
// recording logger and must log identical lines (see read_fixtures.h). Each
// pair runs once with every line formatted (verbose) and once at liblog's
// host default, which filters the debug lines; and once more beside the
// older floor, expat with empty handlers followed by the reader's lines
// replayed through "%s".
#include <android/log.h>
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

constexpr LogLevel kLevels[] = {LogLevel::verbose, LogLevel::host_default};

std::string benchmark_name(const ConfigFile &config, LogLevel level, const char *floor = "") {
    return std::string("config_read/") + config.name + "/" + log_level_name(level) + floor;
}

// Sets up the pair's run; null (with the benchmark ended) when the fixture
// is not sound.
const ReadFixture *prepare(benchmark::State &state, const ConfigFile &config, LogLevel level) {
    const ReadFixture &f = config_fixture(config);
    if (!f.error.empty()) {
        fprintf(stderr, "config_read/%s: %s\n", config.name, f.error.c_str());
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    use_null_logger();
    set_log_level(level);
    state.counters["file_bytes"] = static_cast<double>(f.bytes);
    state.counters["log_calls"] = static_cast<double>(f.lines.size());
    return &f;
}

void read_beside_exact_floor(benchmark::State &state, const ConfigFile *config, LogLevel level) {
    const ReadFixture *f = prepare(state, *config, level);
    if (f == nullptr) return;
    run_side_by_side(state, [f] { return read_config(*f); }, [f] { return config_floor(*f); });
}

// The same, beside expat with empty handlers and then the reader's lines sent
// again through "%s": cheaper than the reader's own calls, which format their
// conversions (see the one-line row).
void read_beside_replay_floor(benchmark::State &state, const ConfigFile *config,
                              LogLevel level) {
    const ReadFixture *f = prepare(state, *config, level);
    if (f == nullptr) return;
    run_side_by_side(state, [f] { return read_config(*f); }, [f] {
        if (!expat_read_with_empty_handlers(f->path.c_str())) return false;
        replay_log_lines(f->lines);
        return true;
    });
}

// What the replay floor leaves out: one of the reader's lines formatted from
// its own format and arguments, beside the same text through "%s".
void format_beside_text(benchmark::State &state) {
    use_null_logger();
    set_log_level(LogLevel::verbose);
    run_side_by_side(
        state,
        [] {
            __android_log_print(ANDROID_LOG_DEBUG, "log_xml_parser", "%s: file %s, log enable %s",
                                "set_log_value", "audio_hw.c", "true");
            return true;
        },
        [] {
            __android_log_print(ANDROID_LOG_DEBUG, "log_xml_parser", "%s",
                                "set_log_value: file audio_hw.c, log enable true");
            return true;
        },
        64);
}

const bool registered = [] {
    for (const ConfigFile &config : kConfigFiles) {
        for (LogLevel level : kLevels) {
            const std::string name = benchmark_name(config, level);
            benchmark::RegisterBenchmark(name.c_str(), read_beside_exact_floor, &config, level)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            add_summary_row({kConfigReadRows,
                             std::string("config read, ") + config.label + ", " +
                                 log_level_name(level),
                             {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, config.has_goal ? 1.02 : kNoGoal});
            const std::string replay = benchmark_name(config, level, "/replay_floor");
            benchmark::RegisterBenchmark(replay.c_str(), read_beside_replay_floor, &config,
                                         level)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            add_summary_row({kConfigReadRows, "  the same / lines replayed through %s",
                             {replay, "measured_ns"}, {replay, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, kNoGoal});
        }
    }
    benchmark::RegisterBenchmark("config_read/one_line_format_vs_text", format_beside_text)
        ->UseManualTime();
    add_summary_row({kConfigReadRows, "one reader line: its format / its text via %s",
                     {"config_read/one_line_format_vs_text", "measured_ns"},
                     {"config_read/one_line_format_vs_text", "floor_ns"}, Compare::ratio,
                     Unit::nanoseconds, kNoGoal});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
