// The changes `morvanectl set` makes, one per argument:
//
//   hal=module   ryn=files   audio_hw.c=off
//
// A module logs module-wide (every file) or per file; a file switch applies
// to a per-file module, and makes a module-wide one per-file first, keeping
// every other file as it is.
#pragma once

#include <optional>
#include <string>

#include "tools/config_file.h"

namespace morvanectl {

struct Setting {
    enum class Kind { kModuleMode, kFileSwitch } kind;
    Module module;                     // the module changed
    LogMode mode = LogMode::kPerFile;  // kModuleMode: the new mode
    int row = -1;                      // kFileSwitch: the file's row in halModFiles
    bool on = false;                   // kFileSwitch: the new switch
};

// Parses one argument; on failure returns nothing and sets *error to a
// sentence that names what is wrong.
std::optional<Setting> parse_setting(const std::string &argument, std::string *error);

void apply_setting(const Setting &setting, ConfigModel &model);

}  // namespace morvanectl
