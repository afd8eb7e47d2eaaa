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

#include "morvane_seams.h"
#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/commands/live_view.h"
#include "tools/config/input_files.h"
#include "tools/core/errors.h"
#include "tools/config/config_file.h"
#include "tools/core/library_log.h"
#include "tools/core/json_writer.h"
#include "tools/core/output.h"
#include "tools/core/print.h"
#include "tools/core/text_width.h"

namespace morvanectl {
namespace {

// The module-wide test comes first, so a module marked both ways reads as module-wide. "not in the
// file" means that the reading marked the module neither way, which is not the same as its files
// being off.
const char *mode_text(const ConfigReading &reading, Module module) {
    if (reading.module_wide[module]) return "module-wide";
    if (reading.per_file[module]) return "per-file";
    return "not in the file";
}

void print_mask_json(const CommandLine &command_line, const std::vector<std::string> &names,
                     const ConfigReading &reading) {
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.string_member("config", command_line.config);
    json.member("modules").begin_array(Wrap::kLines);
    for (const std::string &name : names) {
        const char *module = morvane::select_module(name.c_str());
        json.begin_object();
        json.string_member("name", name);
        json.string_or_null_member("reads", module);
        if (module) {
            const Module which = std::string_view(module) == "hal" ? kHal : kRyn;
            json.string_member("mode", mode_text(reading, which));
        }
        json.end_object();
    }
    json.end_array();
    write_json_flags(json.member("flags"), reading.flags, all_rows());
    json.number_member("on", count_on(reading.flags));
    json.member("warnings").begin_array(Wrap::kLines);
    for (const Warning &warning : reading.warnings) {
        json.begin_object();
        json.string_member("module", warning.module);
        json.string_member("text", warning.text);
        json.end_object();
    }
    json.end_array();
    json.end_object();
    print_json(json);
}

void print_mask_table(const CommandLine &command_line, const std::vector<std::string> &names,
                      const ConfigReading &reading) {
    std::string read_for;
    for (const std::string &name : names) read_for += (read_for.empty() ? "" : ", ") + name;
    print_wrapped(stdout, "", "  ", command_line.config + ", read for " + read_for + ":");
    print_out("\n");
    print_flag_table(stdout, reading.flags);
    print_out("\n");
    bool any_module_wide = false;
    for (const Module module : kModules) {
        const bool read = std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            const char *selected = morvane::select_module(name.c_str());
            return selected && std::string_view(selected) == module_name(module);
        });
        if (!read) continue;
        print_out("%s: %s\n", module_name(module), mode_text(reading, module));
        any_module_wide = any_module_wide || reading.module_wide[module];
    }
    if (any_module_wide) print_out("(a module-wide switch turns on all 51 files)\n");
    print_out("%d of %d files log.\n", count_on(reading.flags), kFileCount);
}

void print_beside_process_json(const FileView &view, const ProcessState &state,
                               const std::vector<int> &rows) {
    JsonWriter json;
    json.begin_object(Wrap::kLines);
    json.string_member("config", view.path);
    write_json_flags(json.member("flags"), view.reading.flags, rows);
    json.number_member("on", count_on(view.reading.flags));
    json.member("process").begin_object();
    json.number_member("pid", state.pid);
    json.string_member("command", state.command);
    json.string_member("live_reload", live_reload_name(state.live_reload));
    write_json_flags(json.member("flags"), state.flags, rows);
    json.number_member("on", count_on(state.flags));
    json.end_object();
    json.end_object();
    print_json(json);
}

void print_beside_process_table(const CommandLine &command_line,
                                const std::vector<std::string> &modules, const FileView &view,
                                const ProcessState &state, const std::vector<int> &rows) {
    std::string read_for;
    for (const std::string &name : modules) read_for += (read_for.empty() ? "" : ", ") + name;
    print_wrapped(stdout, "", "  ",
                  view.path + ", read for " + read_for + ", beside the live flags of process " +
                      std::to_string(state.pid) + " (" + state.command + "):");
    print_out("\n");
    print_live_table(command_line, state, view, rows);
    print_out("\nthe file: %d of %d files log; process %d: %d (live reload %s)\n",
              count_on(view.reading.flags), kFileCount, state.pid, count_on(state.flags),
              live_reload_name(state.live_reload));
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
    const std::optional<ProcessState> state = inspect_process(pids[0], &error, scan_timeout(command_line));
    if (!state) return inspection_failure(error);
    // By default the file the process itself reads, inside its root.
    const FileView view = command_line.config == morvane::kDefaultConfigPath
                              ? read_process_file_view(*state, modules)
                              : read_file_view(command_line.config, modules);
    const std::string &path = view.path;
    if (!view.problem.empty()) return file_error(path, view.problem);

    const std::vector<int> rows = shown_rows(command_line, *state, view);
    if (command_line.json) {
        print_beside_process_json(view, *state, rows);
    } else {
        print_beside_process_table(command_line, modules, view, *state, rows);
    }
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
            print_err(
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
