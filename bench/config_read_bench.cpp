// The configuration read as the reload runs it, parse_log_xml("hal",
// hal_log_mask, 51), beside its exact floor: expat streaming the same bytes
// with the same 1024-byte feeding, whose start handler makes the reader's own
// log calls for that element (same priority, tag, literal format and
// arguments) and nothing else. Before any timing, both are run once with a
// recording logger and must log identical lines. Each pair runs once with
// every line formatted (verbose) and once at liblog's host default, which
// filters the debug lines; and once more beside the older floor, expat with
// empty handlers followed by the reader's lines replayed through "%s".
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "support/floors.h"
#include "support/log_sinks.h"
#include "support/side_by_side.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

struct ConfigFile {
    const char *name;
    const char *label;
    bool (*write)(const std::string &path);
};

const ConfigFile kConfigFiles[] = {
    {"typical", "typical file",
     [](const std::string &path) { return write_file(path, typical_config()); }},
    {"per_file_1MiB", "1 MiB per-file file",
     [](const std::string &path) { return write_per_file_config(path, 1024 * 1024); }},
    {"module_wide", "module-wide file",
     [](const std::string &path) { return write_file(path, module_wide_config()); }},
};

constexpr LogLevel kLevels[] = {LogLevel::verbose, LogLevel::host_default};

constexpr const char kModule[] = "hal";

// A written file, the lines that one read of it for "hal" logs, and the
// exact floor's plan, checked against those lines.
struct Fixture {
    std::string path;
    size_t bytes = 0;
    std::vector<LoggedLine> lines;
    CallPlan plan;
    std::string error;  // empty when the fixture is sound
};

const Fixture &fixture_for(const ConfigFile &config) {
    static Fixture fixtures[std::size(kConfigFiles)];
    static bool made[std::size(kConfigFiles)];
    const size_t index = static_cast<size_t>(&config - kConfigFiles);
    Fixture &f = fixtures[index];
    if (made[index]) return f;
    made[index] = true;
    f.path = scratch_file(std::string("config_") + config.name + ".xml");
    if (!config.write(f.path)) {
        f.error = "the fixture cannot be written";
        return f;
    }
    f.bytes = file_size(f.path);
    use_config_file(f.path);
    int32_t status = -1;
    f.lines = record_log_lines(
        [&] { status = parse_log_xml(kModule, hal_log_mask, HAL_MOD_FILE_COUNT); });
    if (status != 0 || !plan_config_calls(f.path.c_str(), kModule, f.plan)) {
        f.error = "the fixture cannot be read";
        return f;
    }
    bool floor_ok = false;
    const std::vector<LoggedLine> floor_lines = record_log_lines(
        [&] { floor_ok = config_exact_floor(f.path.c_str(), kModule, f.plan); });
    std::string difference;
    if (!floor_ok) {
        f.error = "the exact floor cannot read the fixture";
    } else if (!same_lines(f.lines, floor_lines, difference)) {
        f.error = "reader and exact floor log different lines: " + difference;
    }
    return f;
}

std::string benchmark_name(const ConfigFile &config, LogLevel level, const char *floor = "") {
    return std::string("config_read/") + config.name + "/" + log_level_name(level) + floor;
}

// Sets up the pair's run; false (with the benchmark ended) when the fixture
// is not sound.
const Fixture *prepare(benchmark::State &state, const ConfigFile &config, LogLevel level) {
    const Fixture &f = fixture_for(config);
    if (!f.error.empty()) {
        fprintf(stderr, "config_read/%s: %s\n", config.name, f.error.c_str());
        state.SkipWithError(f.error.c_str());
        return nullptr;
    }
    use_config_file(f.path);
    use_null_logger();
    set_log_level(level);
    state.counters["file_bytes"] = static_cast<double>(f.bytes);
    state.counters["log_calls"] = static_cast<double>(f.lines.size());
    return &f;
}

bool read_for_hal() { return parse_log_xml(kModule, hal_log_mask, HAL_MOD_FILE_COUNT) == 0; }

void read_beside_exact_floor(benchmark::State &state, const ConfigFile *config, LogLevel level) {
    const Fixture *f = prepare(state, *config, level);
    if (f == nullptr) return;
    run_side_by_side(state, read_for_hal,
                     [f] { return config_exact_floor(f->path.c_str(), kModule, f->plan); });
}

// The same, beside expat with empty handlers and then the reader's lines sent
// again through "%s": cheaper than the reader's own calls, which format their
// conversions (see the one-line row).
void read_beside_replay_floor(benchmark::State &state, const ConfigFile *config,
                              LogLevel level) {
    const Fixture *f = prepare(state, *config, level);
    if (f == nullptr) return;
    run_side_by_side(state, read_for_hal, [f] {
        if (!expat_read_with_empty_handlers(f->path.c_str())) return false;
        replay_log_lines(f->lines);
        return true;
    });
}

// What the floor's text replay leaves out: one of the reader's lines formatted
// from its own format and arguments, beside the same text through "%s".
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

// The read goals: within 1.02 of the exact floor, typical and 1 MiB files.
double goal_for(const ConfigFile &config) {
    return &config == &kConfigFiles[2] ? kNoGoal : 1.02;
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
                             Unit::nanoseconds, goal_for(config)});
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
