#include "tools/settings.h"

namespace morvanectl {

std::optional<Setting> parse_setting(const std::string &argument, std::string *error) {
    const size_t equals = argument.find('=');
    if (equals == std::string::npos || equals == 0) {
        *error = "'" + argument + "' is not NAME=VALUE (e.g. hal=files or audio_hw.c=on)";
        return std::nullopt;
    }
    const std::string name = argument.substr(0, equals);
    const std::string value = argument.substr(equals + 1);

    for (const Module module : kModules) {
        if (name != module_name(module)) continue;
        if (value == "module" || value == "files") {
            return Setting{Setting::Kind::kModuleMode, module,
                           value == "module" ? LogMode::kModuleWide : LogMode::kPerFile};
        }
        *error = "'" + argument + "': a module takes 'module' or 'files'";
        return std::nullopt;
    }
    for (int row = 0; row < kFileCount; ++row) {
        // Whole names only: the library's prefix match would let "audio" pick
        // whichever file comes first.
        if (name != halModFiles[row].file_name) continue;
        if (value == "on" || value == "off") {
            return Setting{Setting::Kind::kFileSwitch, module_of_row(row), LogMode::kPerFile, row,
                           value == "on"};
        }
        *error = "'" + argument + "': a file takes 'on' or 'off'";
        return std::nullopt;
    }
    *error = "'" + name +
             "' is neither hal, ryn nor one of the 51 file names that 'morvanectl mask' lists";
    return std::nullopt;
}

void apply_setting(const Setting &setting, ConfigModel &model) {
    if (setting.kind == Setting::Kind::kModuleMode) {
        model.mode[setting.module] = setting.mode;
        return;
    }
    // The module's other files keep the states read for them, which for a
    // module-wide module are the states its reload leaves.
    model.mode[setting.module] = LogMode::kPerFile;
    model.enabled[setting.row] = setting.on;
}

}  // namespace morvanectl
