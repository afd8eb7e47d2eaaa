// SPDX-License-Identifier: Apache-2.0
#include "tools/tool_paths.h"

#include <android/log.h>
#include <fcntl.h>

#include <iterator>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "tools/config/config_check.h"
#include "tools/config/config_file.h"
#include "tools/config/live_target.h"
#include "tools/config/locked_file.h"
#include "tools/config/settings.h"
#include "tools/core/library_log.h"
#include "tools/core/untrusted_file.h"

namespace morvane::bench {
namespace {

constexpr int kFixtureSizes[] = {2000, 16000, 100000};
constexpr const char *kSettings[] = {"usb.c=on", "ryn_ipc.c=off", "a2dp.c=off"};

// liblog's minimum priority as the process started, before anything set it.
const int startup_priority = __android_log_get_minimum_priority();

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

const std::vector<morvanectl::Setting> &settings() {
    static const std::vector<morvanectl::Setting> parsed = [] {
        std::vector<morvanectl::Setting> all;
        for (const char *argument : kSettings) {
            std::string error;
            all.push_back(*morvanectl::parse_setting(argument, &error));
        }
        return all;
    }();
    return parsed;
}

void drop_line(const struct __android_logger_data *, const char *) {}

bool read_hal() {
    int32_t flags[HAL_MOD_FILE_COUNT] = {};
    return parse_log_xml("hal", flags, HAL_MOD_FILE_COUNT) == 0;
}

}  // namespace

const char *tool_path_name(ToolPath path) {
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

std::string tool_command_words(ToolPath path, const std::string &path_of_file) {
    std::string words;
    switch (path) {
        case ToolPath::mask:
            words = "mask";
            break;
        case ToolPath::check:
            words = "check";
            break;
        case ToolPath::set_dry_run:
            words = "set --dry-run";
            for (const char *argument : kSettings) words += std::string(" ") + argument;
            break;
    }
    return words + " --config " + path_of_file;
}

const ToolFixture &tool_fixture(int elements) {
    static ToolFixture fixtures[std::size(kFixtureSizes)];
    static ToolFixture none;
    for (size_t i = 0; i < std::size(kFixtureSizes); ++i) {
        if (kFixtureSizes[i] != elements) continue;
        ToolFixture &f = fixtures[i];
        if (f.path.empty()) {
            f.text = many_elements_config(elements);
            const std::string path = scratch_file("tool_" + std::to_string(elements) + ".xml");
            if (write_file(path, f.text) && read_whole_file(path) == f.text) f.path = path;
        }
        return f;
    }
    return none;
}

bool tool_run(ToolPath path, const ToolFixture &f) {
    morvanectl::capture_library_log(false);
    morvanectl::capture_only_faults();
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
            const morvanectl::LiveTarget target =
                morvanectl::plan_live_target(file.text, settings(), {});
            const morvanectl::EditResult &edit = target.edit;
            return edit.read_before.status == 0 && edit.error.empty() && edit.text != file.text &&
                   edit.read_after.status == 0;
        }
    }
    return false;
}

bool plain_library_read() {
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(startup_priority);
    return read_hal();
}

bool library_read_dropping_lines() {
    __android_log_set_logger(drop_line);
    __android_log_set_minimum_priority(startup_priority);
    return read_hal();
}

}  // namespace morvane::bench
