// The configuration read as the reload runs it, parse_log_xml("hal",
// hal_log_mask, 51), beside its floor: expat streaming the same bytes with the
// same 1024-byte feeding and empty handlers, plus the reader's own log lines
// sent again to the same null logger. Each pair runs once with every line
// formatted (verbose) and once at liblog's host default, which filters the
// debug lines; and once more beside a floor that makes its log calls from its
// start handler.
#include <android/log.h>
#include <benchmark/benchmark.h>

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

// A written file and the lines that one read of it for "hal" logs.
struct Fixture {
    std::string path;
    size_t bytes = 0;
    size_t elements = 0;
    std::vector<LoggedLine> lines;
    int32_t status = 0;
};

const Fixture &fixture_for(const ConfigFile &config) {
    static Fixture fixtures[std::size(kConfigFiles)];
    static bool made[std::size(kConfigFiles)];
    const size_t index = static_cast<size_t>(&config - kConfigFiles);
    Fixture &f = fixtures[index];
    if (!made[index]) {
        made[index] = true;
        f.path = scratch_file(std::string("config_") + config.name + ".xml");
        if (!config.write(f.path)) f.status = -1;
        f.bytes = file_size(f.path);
        f.elements = count_elements(f.path.c_str());
        use_config_file(f.path);
        f.lines = record_log_lines(
            [&] { f.status = parse_log_xml("hal", hal_log_mask, HAL_MOD_FILE_COUNT); });
    }
    return f;
}

std::string benchmark_name(const ConfigFile &config, LogLevel level, const char *floor = "") {
    return std::string("config_read/") + config.name + "/" + log_level_name(level) + floor;
}

void read_beside_floor(benchmark::State &state, const ConfigFile *config, LogLevel level) {
    const Fixture &f = fixture_for(*config);
    if (f.status != 0) {
        state.SkipWithError("the fixture cannot be read");
        return;
    }
    use_config_file(f.path);
    use_null_logger();
    set_log_level(level);
    run_side_by_side(
        state, [] { return parse_log_xml("hal", hal_log_mask, HAL_MOD_FILE_COUNT) == 0; },
        [&f] {
            if (!expat_read_with_empty_handlers(f.path.c_str())) return false;
            replay_log_lines(f.lines);
            return true;
        });
    state.counters["file_bytes"] = static_cast<double>(f.bytes);
    state.counters["log_calls"] = static_cast<double>(f.lines.size());
}

// The same, beside a floor whose log calls come from its start handler,
// spread over the elements, as the reader's come from its handlers: the
// floor above makes them after the parse, in a loop of their own, where they
// run faster than between the parser's own steps.
void read_beside_logging_floor(benchmark::State &state, const ConfigFile *config,
                               LogLevel level) {
    const Fixture &f = fixture_for(*config);
    if (f.status != 0 || f.elements == 0) {
        state.SkipWithError("the fixture cannot be read");
        return;
    }
    use_config_file(f.path);
    use_null_logger();
    set_log_level(level);
    run_side_by_side(
        state, [] { return parse_log_xml("hal", hal_log_mask, HAL_MOD_FILE_COUNT) == 0; },
        [&f] { return expat_read_logging_in_handlers(f.path.c_str(), f.lines, f.elements); });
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

const bool registered = [] {
    for (const ConfigFile &config : kConfigFiles) {
        for (LogLevel level : kLevels) {
            const std::string name = benchmark_name(config, level);
            benchmark::RegisterBenchmark(name.c_str(), read_beside_floor, &config, level)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            add_summary_row({kConfigReadRows,
                             std::string("config read, ") + config.label + ", " +
                                 log_level_name(level),
                             {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, level == LogLevel::verbose ? 1.10 : kNoGoal});
            const std::string logging = benchmark_name(config, level, "/calls_in_handlers");
            benchmark::RegisterBenchmark(logging.c_str(), read_beside_logging_floor, &config,
                                         level)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
            add_summary_row({kConfigReadRows, "  the same, floor logging from its handlers",
                             {logging, "measured_ns"}, {logging, "floor_ns"}, Compare::ratio,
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
