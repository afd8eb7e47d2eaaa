// SPDX-License-Identifier: Apache-2.0
#include "tools/config/settings.h"

#include <fnmatch.h>

#include "tools/core/nearest_names.h"

namespace morvanectl {
namespace {

std::optional<bool> on_off(const std::string &value) {
    if (value == "on") return true;
    if (value == "off") return false;
    return std::nullopt;
}

// "" or "; did you mean 'off'?" for a mistyped word.
std::string suggestion(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string nearest = nearest_names(word, candidates);
    return nearest.empty() ? "" : "; " + nearest;
}

Setting file_switch(std::vector<int> rows, bool on) {
    Setting setting{};
    setting.kind = Setting::Kind::kFileSwitch;
    setting.rows = std::move(rows);
    setting.on = on;
    return setting;
}

}  // namespace

std::optional<Setting> parse_setting(const std::string &argument, std::string *error) {
    // The first '=' splits: "a=b=on" gives the value "b=on", which is refused further down, as is
    // an empty value.
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) {
        *error = "'" + argument + "' is not NAME=VALUE (e.g. hal=files or audio_hw.c=on)";
        return std::nullopt;
    }
    const std::string name = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);
    // No value is not an error yet: "files" gives none here but is valid for a module.
    const std::optional<bool> on = on_off(value);

    if (name == "all") {
        std::vector<int> rows;
        for (int row = 0; row < kFileCount; ++row) rows.push_back(row);
        if (on) return file_switch(rows, *on);
        *error = "'" + argument + "': all takes 'on' or 'off'" + suggestion(value, {"on", "off"});
        return std::nullopt;
    }
    for (const Module module : kModules) {
        if (name != module_name(module)) continue;
        if (value == "module" || value == "files") {
            Setting setting{};
            setting.kind = Setting::Kind::kModuleMode;
            setting.module = module;
            setting.mode = value == "module" ? LogMode::kModuleWide : LogMode::kPerFile;
            return setting;
        }
        if (on) {
            std::vector<int> rows;
            for (int row = 0; row < kFileCount; ++row) {
                if (module_of_row(row) == module) rows.push_back(row);
            }
            return file_switch(rows, *on);
        }
        *error = "'" + argument + "': a module takes 'module', 'files', 'on' or 'off'" +
                 suggestion(value, {"module", "files", "on", "off"});
        return std::nullopt;
    }
    // Whole names or patterns only: the library's prefix match would let
    // "audio" pick whichever file comes first.
    std::vector<int> rows;
    for (int row = 0; row < kFileCount; ++row) {
        // A plain name matches only itself, while a pattern may collect rows of both modules.
        if (fnmatch(name.c_str(), halModFiles[row].file_name, 0) == 0) rows.push_back(row);
    }
    // Tested before the value, so a mistyped name is reported even if the value is wrong too.
    if (rows.empty()) {
        std::vector<std::string> names{"hal", "ryn", "all"};
        for (int row = 0; row < kFileCount; ++row) names.push_back(halModFiles[row].file_name);
        *error = "'" + name +
                 "' is neither hal, ryn, all nor a name or pattern matching one of the 51 file "
                 "names that 'morvanectl mask' lists" +
                 suggestion(name, names);
        return std::nullopt;
    }
    if (on) return file_switch(rows, *on);
    *error = "'" + argument + "': a file takes 'on' or 'off'" + suggestion(value, {"on", "off"});
    return std::nullopt;
}

void apply_setting(const Setting &setting, ConfigModel &model) {
    if (setting.kind == Setting::Kind::kModuleMode) {
        // The file switches stay untouched, so going module-wide and back to per-file brings them
        // back.
        model.mode[setting.module] = setting.mode;
        return;
    }
    // The module's other files keep the states read for them.
    for (const int row : setting.rows) {
        // The mode must change too, since a module-wide module ignores its file switches. Later
        // settings win: all=off and then audio_hw.c=on leaves both modules per-file with only that
        // name's rows on.
        model.mode[module_of_row(row)] = LogMode::kPerFile;
        model.enabled[row] = setting.on;
    }
}

}  // namespace morvanectl
