// set: switches modules and files on or off by editing the configuration in
// place, under its lock, and reports what changed.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "morvane.h"
#include "tools/commands/commands.h"
#include "tools/config/config_edit.h"
#include "tools/config/config_file.h"
#include "tools/config/locked_file.h"
#include "tools/config/settings.h"
#include "tools/process/live_view.h"
#include "tools/support/errors.h"
#include "tools/support/output.h"
#include "tools/support/text_diff.h"

namespace morvanectl {
namespace {

// The asked switches that a module-wide module overrides, as one note: a
// module-wide switch of either module turns on all 51 files.
void print_override_note(const std::vector<Setting> &settings, const ConfigModel &model,
                         const Flags &flags) {
    std::vector<std::string> kept_on;
    for (const Setting &setting : settings) {
        if (setting.kind != Setting::Kind::kFileSwitch || setting.on) continue;
        for (const int row : setting.rows) {
            const std::string file = halModFiles[row].file_name;
            if (flags[row] == 1 &&
                std::find(kept_on.begin(), kept_on.end(), file) == kept_on.end()) {
                kept_on.push_back(file);
            }
        }
    }
    for (const Module module : kModules) {
        if (kept_on.empty() || model.mode[module] != LogMode::kModuleWide) continue;
        const std::string which =
            kept_on.size() == 1 ? kept_on[0] : std::to_string(kept_on.size()) + " files";
        printf("note: %s stay%s on: %s logs module-wide, which turns on all 51 files\n",
               which.c_str(), kept_on.size() == 1 ? "s" : "", module_name(module));
        return;
    }
}

}  // namespace

int run_set(const CommandLine &command_line) {
    if (command_line.operands.empty()) {
        return usage_error(command_line,
                           "nothing to set: give hal=module|files|on|off, ryn=..., all=on|off or "
                           "FILE=on|off");
    }
    std::vector<Setting> settings;
    for (const std::string &operand : command_line.operands) {
        std::string error;
        const std::optional<Setting> setting = parse_setting(operand, &error);
        if (!setting) return usage_error(command_line, error);
        settings.push_back(*setting);
    }
    const std::string &path = command_line.config;
    if (check_readable(path) != kExitSuccess) return kExitFileError;
    // Before the lock: looking at other processes may take long, and
    // another set must not wait for it.
    warn_processes_not_following(path);

    // Everything below works on the text read under the lock, so a second
    // set waits here and then edits what the first one wrote. A dry run
    // reads only, and needs no right to write.
    LockedFile file;
    const Access access = command_line.dry_run ? Access::kRead : Access::kReadWrite;
    if (const std::string error = lock_and_read(path, access, file); !error.empty()) {
        return file_error(path, error);
    }
    // The edit reads the text, and its result, with the library's reader.
    const EditResult edit = edit_config(file.text, settings);
    const ConfigReading &before = edit.read_before;
    if (before.status != 0) {
        return file_error(path, edit.error.empty() ? "the library's reader fails on it"
                                                   : edit.error);
    }
    print_warnings(before.warnings);
    if (!edit.error.empty()) {
        return file_error(path, "cannot edit it in place: " + edit.error +
                                    "; the file is unchanged (see 'morvanectl check')");
    }
    const ConfigReading &after = edit.read_after;
    if (after.status != 0) return file_error(path, "cannot read the edited text; the file is unchanged");

    if (edit.text == file.text) {
        printf("%s: nothing to change; the file is not written\n", path.c_str());
        print_override_note(settings, edit.after, after.flags);
        return kExitSuccess;
    }
    if (command_line.dry_run) {
        printf("%s would change (dry run, nothing written):\n", path.c_str());
        print_line_changes(stdout, file.text, edit.text, 1);
    } else {
        const WriteResult written = replace_text(file, edit.text);
        if (written.error != 0) {
            return file_error(path, std::string("cannot write: ") + strerror(written.error) + "; " +
                                        state_words(written.state));
        }
        printf("%s changed in place:\n", path.c_str());
    }
    for (const Module module : kModules) {
        if (edit.before.mode[module] == edit.after.mode[module]) continue;
        printf("  %s: %s -> %s\n", module_name(module),
               edit.before.mode[module] == LogMode::kModuleWide ? "module-wide" : "per-file",
               edit.after.mode[module] == LogMode::kModuleWide ? "module-wide" : "per-file");
    }
    const std::vector<std::string> changes = flag_changes(before.flags, after.flags);
    for (const std::string &change : changes) printf("  %s\n", change.c_str());
    if (changes.empty()) printf("  no flag changed\n");
    print_override_note(settings, edit.after, after.flags);
    return kExitSuccess;
}

}  // namespace morvanectl
