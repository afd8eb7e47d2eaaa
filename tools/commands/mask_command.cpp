// SPDX-License-Identifier: Apache-2.0
// mask: which of the 51 source files a configuration switches on, with the
// library's own reader; with --pid, beside a running process's live flags.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "log_control/lifecycle.h"
#include "morvane.h"
#include "log_control/file_paths.h"
#include "tools/commands/commands.h"
#include "tools/process/live_view.h"
#include "tools/support/errors.h"
#include "tools/config/config_file.h"
#include "tools/config/library_log.h"
#include "tools/support/output.h"

namespace morvanectl {
namespace {

const char *mode_text(const ConfigReading &reading, Module module) {
    if (reading.module_wide[module]) return "module-wide";
    if (reading.per_file[module]) return "per-file";
    return "not in the file";
}

void print_mask_json(const CommandLine &command_line, const std::vector<std::string> &names,
                     const ConfigReading &reading) {
    printf("{\n  \"config\": %s,\n  \"modules\": [", json_string(command_line.config).c_str());
    for (size_t i = 0; i < names.size(); ++i) {
        const char *module = morvane::select_module(names[i].c_str());
        printf("%s\n    {\"name\": %s, \"reads\": %s", i ? "," : "", json_string(names[i]).c_str(),
               module ? json_string(module).c_str() : "null");
        if (module) {
            const Module which = std::string_view(module) == "hal" ? kHal : kRyn;
            printf(", \"mode\": \"%s\"", mode_text(reading, which));
        }
        printf("}");
    }
    printf("\n  ],\n  \"flags\": %s,\n  \"on\": %d,\n  \"warnings\": [",
           json_flags(reading.flags, all_rows()).c_str(), count_on(reading.flags));
    for (size_t i = 0; i < reading.warnings.size(); ++i) {
        printf("%s\n    {\"module\": %s, \"text\": %s}", i ? "," : "",
               json_string(reading.warnings[i].module).c_str(),
               json_string(reading.warnings[i].text).c_str());
    }
    printf("%s]\n}\n", reading.warnings.empty() ? "" : "\n  ");
}

void print_mask_table(const CommandLine &command_line, const std::vector<std::string> &names,
                      const ConfigReading &reading) {
    std::string read_for;
    for (const std::string &name : names) read_for += (read_for.empty() ? "" : ", ") + name;
    printf("%s, read for %s:\n\n", command_line.config.c_str(), read_for.c_str());
    print_flag_table(stdout, reading.flags);
    printf("\n");
    bool any_module_wide = false;
    for (const Module module : kModules) {
        const bool read = std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            const char *selected = morvane::select_module(name.c_str());
            return selected && std::string_view(selected) == module_name(module);
        });
        if (!read) continue;
        printf("%s: %s\n", module_name(module), mode_text(reading, module));
        any_module_wide = any_module_wide || reading.module_wide[module];
    }
    if (any_module_wide) printf("(a module-wide switch turns on all 51 files)\n");
    printf("%d of %d files log.\n", count_on(reading.flags), kFileCount);
}

// mask --pid: the file's flags for the names beside a process's live ones.
int run_mask_beside_process(const CommandLine &command_line,
                            const std::vector<std::string> &modules) {
    std::vector<pid_t> pids;
    if (const std::string error = command_line_pids(command_line, &pids); !error.empty()) {
        return usage_error(command_line, error);
    }
    if (pids.size() != 1) return usage_error(command_line, "--pid takes one process");
    InspectError error;
    const std::optional<ProcessState> state = inspect_process(pids[0], &error);
    if (!state) return inspection_failure(error);
    // By default the file the process itself reads, inside its root.
    const FileView view = command_line.config == morvane::kDefaultConfigPath
                              ? read_process_file_view(*state, modules)
                              : read_file_view(command_line.config, modules);
    const std::string &path = view.path;
    if (!view.problem.empty()) return file_error(path, view.problem);

    const std::vector<int> rows = shown_rows(command_line, *state, view);
    if (command_line.json) {
        printf("{\n  \"config\": %s,\n  \"flags\": %s,\n  \"on\": %d,\n",
               json_string(path).c_str(), json_flags(view.reading.flags, rows).c_str(),
               count_on(view.reading.flags));
        printf("  \"process\": {\"pid\": %d, \"command\": %s, \"live_reload\": \"%s\", "
               "\"flags\": %s, \"on\": %d}\n}\n",
               state->pid, json_string(state->command).c_str(),
               live_reload_name(state->live_reload), json_flags(state->flags, rows).c_str(),
               count_on(state->flags));
        return kExitSuccess;
    }
    std::string read_for;
    for (const std::string &name : modules) read_for += (read_for.empty() ? "" : ", ") + name;
    printf("%s, read for %s, beside the live flags of process %d (%s):\n\n", path.c_str(),
           read_for.c_str(), state->pid, state->command.c_str());
    print_live_table(command_line, *state, view, rows);
    printf("\nthe file: %d of %d files log; process %d: %d (live reload %s)\n",
           count_on(view.reading.flags), kFileCount, state->pid, count_on(state->flags),
           live_reload_name(state->live_reload));
    return kExitSuccess;
}

}  // namespace

int run_mask(const CommandLine &command_line) {
    capture_only_faults();  // the reads' faults are all it shows of the library's lines
    if (!command_line.operands.empty()) {
        return usage_error(command_line, "unexpected argument '" + command_line.operands[0] + "'");
    }
    std::vector<std::string> names;
    const std::vector<std::string> given = command_line.modules.empty()
                                               ? std::vector<std::string>{"hal", "ryn"}
                                               : command_line.modules;
    // The registry keeps a name once, and holds at most five.
    for (const std::string &name : given) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.size() > static_cast<size_t>(morvane::MAX_REGISTERED_MODULES)) {
        return usage_error(command_line,
                           "at most " + std::to_string(morvane::MAX_REGISTERED_MODULES) +
                               " module names: the library registers no more");
    }
    for (const std::string &name : names) {
        if (morvane::select_module(name.c_str()) == nullptr) {
            fprintf(stderr,
                    "morvanectl: warning: module name '%s' selects neither hal nor ryn; the "
                    "library reads nothing for it\n",
                    name.c_str());
        }
    }
    if (!command_line.pids.empty()) return run_mask_beside_process(command_line, names);
    if (command_line.changed_only || command_line.on_only) {
        const char *option = command_line.changed_only ? "--changed" : "--on";
        return usage_error(command_line,
                           std::string(option) + " compares with a process: give --pid PID");
    }
    if (check_readable(command_line.config) != kExitSuccess) return kExitFileError;

    const ConfigReading reading = read_config(names);
    if (reading.status != 0) return reader_failure(command_line.config, reading.status);
    if (command_line.json) {
        print_mask_json(command_line, names, reading);
    } else {
        print_warnings(reading.warnings);
        print_mask_table(command_line, names, reading);
    }
    return kExitSuccess;
}


}  // namespace morvanectl
