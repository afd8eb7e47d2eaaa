// SPDX-License-Identifier: Apache-2.0
// What morvanectl does with a configuration, beside the library's own read
// of the same file, parse_log_xml("hal", flags, 51): the tool's read of it
// for hal and ryn (mask), check's report, and set's plan of an edit as
// --dry-run makes it (the reader's traced reads of the text, the edit, and
// the final check of the edited text by the reader). Printing is left out. Each
// must stay within 10 times the library's read on 2,000 to 16,000 elements,
// which holds only when positions are computed once, not per finding.
//
// The documents are the worst a hand edit makes of one hal and one ryn
// module: every file element names a file of its module in turn, so after
// the first 51 each one is a finding (switched again, or beyond the flags),
// and the library logs an error line for each one beyond the flags. Both
// sides run under the tool's own capture of the library's lines, as the tool
// does; the library's side takes its lines after each read.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "support/side_by_side.h"
#include "support/summary.h"
#include "tools/config/config_check.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/core/library_log.h"
#include "tools/config/settings.h"

namespace morvane::bench {
namespace {

constexpr int kElementCounts[] = {2000, 4000, 8000, 16000};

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

bool library_read() {
    int32_t flags[HAL_MOD_FILE_COUNT] = {};
    const bool ok = parse_log_xml("hal", flags, HAL_MOD_FILE_COUNT) == 0;
    morvanectl::take_library_lines();
    return ok;
}

enum class ToolPath { read, check, set_dry_run };

const char *path_name(ToolPath path) {
    switch (path) {
        case ToolPath::read:
            return "read";
        case ToolPath::check:
            return "check";
        case ToolPath::set_dry_run:
            return "set_dry_run";
    }
    return "";
}

bool tool_run(ToolPath path, const ToolFixture &f,
              const std::vector<morvanectl::Setting> &settings) {
    switch (path) {
        case ToolPath::read:
            return morvanectl::read_config({"hal", "ryn"}).status == 0;
        case ToolPath::check: {
            const morvanectl::CheckReport report = morvanectl::check_document(f.text);
            return report.document.well_formed && !report.findings.empty();
        }
        case ToolPath::set_dry_run: {
            // As set_command runs it: the edit reads both texts itself.
            const morvanectl::EditResult edit = morvanectl::edit_config(f.text, settings);
            return edit.read_before.status == 0 && edit.error.empty() && edit.text != f.text &&
                   edit.read_after.status == 0;
        }
    }
    return false;
}

void tool_beside_library(benchmark::State &state, ToolPath path, int elements) {
    morvanectl::capture_library_log(false);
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
    run_side_by_side(state, [&] { return tool_run(path, f, settings); },
                     [] { return library_read(); });
}

const bool registered = [] {
    for (const ToolPath path : {ToolPath::read, ToolPath::check, ToolPath::set_dry_run}) {
        for (const int elements : kElementCounts) {
            const std::string name = std::string("tool_config/") + path_name(path) + "/" +
                                     std::to_string(elements);
            benchmark::RegisterBenchmark(name.c_str(), tool_beside_library, path, elements)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            add_summary_row({kToolConfigRows,
                             std::string("tool ") + path_name(path) + ", " +
                                 std::to_string(elements) + " elements / library read",
                             {name, "measured_ns"}, {name, "floor_ns"}, Compare::ratio,
                             Unit::nanoseconds, 10.0});
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
