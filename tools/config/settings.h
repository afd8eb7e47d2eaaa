// SPDX-License-Identifier: Apache-2.0
// The changes `morvanectl set` makes, one per argument:
//
//   hal=module   ryn=files   audio_hw.c=off   hal=off   all=on   'ryn_*.c=off'
//
// A module logs module-wide (every file) or per file. A file switch applies
// to a per-file module, and makes a module-wide one per-file first, keeping
// every other file as it is; hal=on|off, ryn=on|off and all=on|off switch
// every file of the module (of both) that way, and a shell pattern every file
// whose name it matches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/config/config_file.h"

namespace morvanectl {

struct Setting {
    enum class Kind { kModuleMode, kFileSwitch } kind;
    Module module = kHal;              // kModuleMode: the module changed
    LogMode mode = LogMode::kPerFile;  // kModuleMode: the new mode
    std::vector<int> rows;             // kFileSwitch: the files' rows in halModFiles
    bool on = false;                   // kFileSwitch: the new switch
};

// Parses one argument; on failure returns nothing and sets *error to a
// sentence that names what is wrong.
std::optional<Setting> parse_setting(const std::string &argument, std::string *error);

void apply_setting(const Setting &setting, ConfigModel &model);

}  // namespace morvanectl
