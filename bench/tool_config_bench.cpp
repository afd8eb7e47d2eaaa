// SPDX-License-Identifier: Apache-2.0
// What morvanectl does with a configuration, beside the floor of the tool's
// own costs: one parse_log_xml("hal", flags, 51) of the same file, with
// liblog's own logger (on a host, its stderr logger) at liblog's default
// priority, as any program that calls the library gets it. The floor has no
// capture and no seam of the tool in it.
//
// Measured, as each command runs it up to its printing (which is left out):
//   mask           read_config for hal and ryn, the reading alone;
//   check          the file read as an untrusted file, then check_document;
//   set --dry-run  the file read under its lock, then plan_live_target with
//                  no running service (the edit, its reads before and after).
//                  The scan of the running processes that set makes first is
//                  status's cost, measured by morvane_bench_status.
// Each runs under the tool's capture, set up as the command sets it up
// (capture_library_log, then capture_only_faults). The two sides run in
// turn in one process, each installing its own logger before its batch; the
// floor's lines go to stderr, which is /dev/null meanwhile.
//
// A second row per case puts the tool beside the same read with a logger
// that drops each formatted line: how much of the floor is liblog's writing
// to stderr.
//
// Memory: the command itself, run as a process on the same file with its
// output to /dev/null by bench/tools/peak_rss; its peak resident set beside
// the bound 4 x the file's size + 8 MiB.
//
// The documents are the worst a hand edit makes of one hal and one ryn
// module: every file element names a file of its module in turn, so after
// the first 51 each one is a finding (switched again, or beyond the flags),
// and the library logs an error line for each one beyond the flags.
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "support/side_by_side.h"
#include "support/summary.h"
#include "tools/config/config_check.h"
#include "tools/config/config_file.h"
#include "tools/core/library_log.h"
#include "tools/config/live_target.h"
#include "tools/config/locked_file.h"
#include "tools/config/settings.h"
#include "tools/core/untrusted_file.h"

namespace morvane::bench {
namespace {

constexpr int kElementCounts[] = {2000, 16000, 100000};
constexpr double kTimeGoal = 5.0;
constexpr double kMemoryGoal = 1.0;  // peak / (4 x file + 8 MiB)

struct ToolFixture {
    std::string path;
    std::string text;
};

// A hal module with three file elements in four, a ryn module with the rest.
std::string many_elements_config(int elements) {
    const int hal = elements * 3 / 4;
    std::string text = "<audio_dynamic_log>\n  <module name=\"hal\" log_mode=\"FILE\">\n";
    for (int i = 0; i < hal; ++i) {
        text += std::string("    <file name=\"") + halModFiles[i % 34].file_name +
                "\" log_enable=\"" + (i % 3 == 0 ? "true" : "false") + "\"/>\n";
    }
    text += "  </module>\n  <module name=\"ryn\" log_mode=\"FILE\">\n";
    for (int i = hal; i < elements - 4; ++i) {
        text += std::string("    <file name=\"") + halModFiles[34 + i % 17].file_name +
                "\" log_enable=\"" + (i % 2 == 0 ? "true" : "false") + "\"/>\n";
    }
    return text + "  </module>\n</audio_dynamic_log>\n";
}

const ToolFixture &fixture(int elements) {
    static ToolFixture fixtures[std::size(kElementCounts)];
    for (size_t i = 0; i < std::size(kElementCounts); ++i) {
        if (kElementCounts[i] != elements) continue;
        ToolFixture &f = fixtures[i];
        if (f.path.empty()) {
            f.text = many_elements_config(elements);
            f.path = scratch_file("tool_" + std::to_string(elements) + ".xml");
            write_file(f.path, f.text);
        }
        return f;
    }
    return fixtures[0];
}

// liblog's minimum priority as the process started, before anything set it.
const int startup_priority = __android_log_get_minimum_priority();

// The floor: what a program calling the library gets, and nothing more.
bool plain_library_read() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(startup_priority);
    int32_t flags[HAL_MOD_FILE_COUNT] = {};
    return parse_log_xml("hal", flags, HAL_MOD_FILE_COUNT) == 0;
}

void drop_line(const struct __android_logger_data *, const char *) {}

// The same read with every formatted line dropped instead of written.
bool library_read_dropping_lines() {
    __android_log_set_logger(drop_line);
    __android_log_set_minimum_priority(startup_priority);
    int32_t flags[HAL_MOD_FILE_COUNT] = {};
    return parse_log_xml("hal", flags, HAL_MOD_FILE_COUNT) == 0;
}

enum class ToolPath { mask, check, set_dry_run };

const char *path_name(ToolPath path) {
    switch (path) {
        case ToolPath::mask:
            return "mask";
        case ToolPath::check:
            return "check";
        case ToolPath::set_dry_run:
            return "set_dry_run";
    }
    return "";
}

// The command's own set-up of the capture.
void command_capture() {
    morvanectl::capture_library_log(false);
    morvanectl::capture_only_faults();
}

bool tool_run(ToolPath path, const ToolFixture &f,
              const std::vector<morvanectl::Setting> &settings) {
    command_capture();
    switch (path) {
        case ToolPath::mask:
            return morvanectl::read_config({"hal", "ryn"}).status == 0;
        case ToolPath::check: {
            morvanectl::OpenedFile file;
            std::string text;
            if (!morvanectl::open_untrusted(AT_FDCWD, f.path, morvanectl::Lookup::kPath,
                                            morvanectl::Access::kRead, &file)
                     .empty() ||
                !morvanectl::read_bounded(file, morvanectl::kMaxConfigBytes, &text).empty()) {
                return false;
            }
            const morvanectl::CheckReport report = morvanectl::check_document(text);
            return report.document.well_formed && !report.findings.empty();
        }
        case ToolPath::set_dry_run: {
            morvanectl::LockedFile file;
            if (!morvanectl::lock_and_read(f.path, morvanectl::Access::kRead, file).empty()) {
                return false;
            }
            const morvanectl::LiveTarget target = morvanectl::plan_live_target(file.text, settings, {});
            const morvanectl::EditResult &edit = target.edit;
            return edit.read_before.status == 0 && edit.error.empty() && edit.text != file.text &&
                   edit.read_after.status == 0;
        }
    }
    return false;
}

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
    const ToolFixture &f = fixture(elements);
    if (f.path.empty() || read_whole_file(f.path) != f.text) {
        state.SkipWithError("cannot write the fixture");
        return;
    }
    use_config_file(f.path);
    std::vector<morvanectl::Setting> settings;
    for (const char *argument : {"usb.c=on", "ryn_ipc.c=off", "a2dp.c=off"}) {
        std::string error;
        settings.push_back(*morvanectl::parse_setting(argument, &error));
    }
    state.counters["elements"] = elements;
    state.counters["file_bytes"] = static_cast<double>(f.text.size());
    const QuietStderr quiet;
    if (floor == Floor::plain) {
        run_side_by_side(state, [&] { return tool_run(path, f, settings); },
                         [] { return plain_library_read(); });
    } else {
        run_side_by_side(state, [&] { return tool_run(path, f, settings); },
                         [] { return library_read_dropping_lines(); });
    }
    command_capture();
}

// The command as a process, started by peak_rss: its peak resident set
// beside the bound.
void command_memory(benchmark::State &state, ToolPath path, int elements) {
    const ToolFixture &f = fixture(elements);
    if (f.path.empty()) {
        state.SkipWithError("cannot write the fixture");
        return;
    }
    std::string command = std::string(MORVANE_PEAK_RSS_PATH) + " " + MORVANECTL_PATH;
    switch (path) {
        case ToolPath::mask:
            command += " mask";
            break;
        case ToolPath::check:
            command += " check";
            break;
        case ToolPath::set_dry_run:
            command += " set --dry-run usb.c=on ryn_ipc.c=off a2dp.c=off";
            break;
    }
    command += " --config " + f.path;  // a scratch path of the benchmark's: no blank in it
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
    for (const ToolPath path : {ToolPath::mask, ToolPath::check, ToolPath::set_dry_run}) {
        for (const int elements : kElementCounts) {
            const std::string name = std::string("tool_config/") + path_name(path) + "/" +
                                     std::to_string(elements);
            benchmark::RegisterBenchmark(name.c_str(), tool_beside_floor, path, elements,
                                         Floor::plain)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            add_summary_row({kToolConfigRows,
                             std::string("tool ") + path_name(path) + ", " +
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
                             std::string("morvanectl ") + path_name(path) + ", " +
                                 std::to_string(elements) + " elements, peak RSS / 4 x file + 8 MiB",
                             {memory, "peak_bytes"}, {memory, "bound_bytes"}, Compare::ratio,
                             Unit::bytes, kMemoryGoal});
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
