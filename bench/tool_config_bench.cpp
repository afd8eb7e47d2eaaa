// SPDX-License-Identifier: Apache-2.0
// What morvanectl does with a configuration (mask, check, set --dry-run, up
// to their printing) beside the floor of the tool's own costs: one plain
// parse_log_xml("hal", flags, 51) of the same file with liblog's own logger
// (see tools/tool_paths.h). The two sides run in turn in one process, each
// installing its own logger before its batch; the floor's lines go to
// stderr, which is /dev/null meanwhile.
//
// A second row per case puts the tool beside the same read with a logger
// that drops each formatted line: how much of the floor is liblog's writing
// to stderr.
//
// Memory: the command itself, run as a process on the same file with its
// output to /dev/null by bench/tools/peak_rss; its peak resident set beside
// the bound 4 x the file's size + 8 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/bench_files.h"
#include "support/side_by_side.h"
#include "support/summary.h"
#include "tools/core/library_log.h"
#include "tools/tool_paths.h"

namespace morvane::bench {
namespace {

constexpr int kElementCounts[] = {2000, 16000, 100000};
constexpr double kTimeGoal = 5.0;
constexpr double kMemoryGoal = 1.0;  // peak / (4 x file + 8 MiB)

// stderr on /dev/null for the life of the object: the floor's lines go there.
class QuietStderr {
  public:
    QuietStderr() : saved_(dup(STDERR_FILENO)) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_;
};

enum class Floor { plain, dropping_lines };

void tool_beside_floor(benchmark::State &state, ToolPath path, int elements, Floor floor) {
    const ToolFixture &f = tool_fixture(elements);
    if (f.path.empty()) {
        state.SkipWithError("cannot write the fixture");
        return;
    }
    use_config_file(f.path);
    state.counters["elements"] = elements;
    state.counters["file_bytes"] = static_cast<double>(f.text.size());
    {
        const QuietStderr quiet;
        if (floor == Floor::plain) {
            run_side_by_side(state, [&] { return tool_run(path, f); },
                             [] { return plain_library_read(); });
        } else {
            run_side_by_side(state, [&] { return tool_run(path, f); },
                             [] { return library_read_dropping_lines(); });
        }
    }
    morvanectl::capture_library_log(false);
}

// The command as a process, started by peak_rss: its peak resident set
// beside the bound.
void command_memory(benchmark::State &state, ToolPath path, int elements) {
    const ToolFixture &f = tool_fixture(elements);
    if (f.path.empty()) {
        state.SkipWithError("cannot write the fixture");
        return;
    }
    // A scratch path of the benchmark's: no blank in it.
    const std::string command = std::string(MORVANE_PEAK_RSS_PATH) + " " + MORVANECTL_PATH + " " +
                                tool_command_words(path, f.path);
    long peak_kib = 0;
    for (auto _ : state) {
        FILE *out = popen(command.c_str(), "r");
        long kib = -1;
        int status = -1;
        const bool read = out != nullptr && fscanf(out, "%ld %d", &kib, &status) == 2;
        if (out != nullptr) pclose(out);
        // check exits 1 for its findings; anything else is a failure.
        if (!read || status > 1) {
            state.SkipWithError("morvanectl failed");
            return;
        }
        peak_kib = std::max(peak_kib, kib);
    }
    state.counters["peak_bytes"] = static_cast<double>(peak_kib) * 1024;
    state.counters["bound_bytes"] = 4.0 * static_cast<double>(f.text.size()) + 8.0 * 1024 * 1024;
    state.counters["file_bytes"] = static_cast<double>(f.text.size());
}

const bool registered = [] {
    for (const ToolPath path : kToolPaths) {
        for (const int elements : kElementCounts) {
            const std::string name = std::string("tool_config/") + tool_path_name(path) + "/" +
                                     std::to_string(elements);
            benchmark::RegisterBenchmark(name.c_str(), tool_beside_floor, path, elements,
                                         Floor::plain)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            add_summary_row({kToolConfigRows,
                             std::string("tool ") + tool_path_name(path) + ", " +
                                 std::to_string(elements) + " elements / plain parse_log_xml",
                             {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, kTimeGoal});
            const std::string dropping = name + "/lines_dropped_floor";
            benchmark::RegisterBenchmark(dropping.c_str(), tool_beside_floor, path, elements,
                                         Floor::dropping_lines)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            add_summary_row({kToolConfigRows, "  the same / parse_log_xml, its lines dropped",
                             {dropping, "measured_ns"}, {dropping, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, kNoGoal});
            const std::string memory = name + "/peak_memory";
            benchmark::RegisterBenchmark(memory.c_str(), command_memory, path, elements)
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
            add_summary_row({kToolConfigRows,
                             std::string("morvanectl ") + tool_path_name(path) + ", " +
                                 std::to_string(elements) + " elements, peak RSS / 4 x file + 8 MiB",
                             {memory, "peak_bytes"}, {memory, "bound_bytes"}, Compare::ratio,
                             Unit::bytes, kMemoryGoal});
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
