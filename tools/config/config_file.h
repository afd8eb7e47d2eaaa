// SPDX-License-Identifier: Apache-2.0
// The dynamic log configuration as the tool reads and writes it.
//
// Reading goes through the library's own reader (its traced read, the same
// steps as parse_log_xml()), exactly as the library's reload calls it, so
// what the tool shows is what a device would switch on.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/flags.h"

namespace morvanectl {

// Texts kept once each: a file of many faults gives the same few lines many
// times. What refers to them shares the pool (a copy of a reading too).
struct TextPool {
    std::set<std::string, std::less<>> texts;
};

// The pool's text equal to text, kept there if it is new.
std::string_view keep_text(TextPool &pool, std::string_view text);

struct Warning {
    const char *module;     // the module being read: "hal" or "ryn" (static text)
    std::string_view text;  // the library's line at warning priority or above, as it wrote
                            // it; kept in the reading's pool
};

// What one reload of the configuration leaves behind.
struct ConfigReading {
    int32_t status = 0;  // the first failing parse_log_xml status, or 0
    Flags flags{};
    std::vector<Warning> warnings;
    std::shared_ptr<TextPool> texts = std::make_shared<TextPool>();  // of the warnings
    // Whether a module element of the module was applied module-wide, or
    // per file.
    std::array<bool, 2> module_wide{};
    std::array<bool, 2> per_file{};
};

// Reads the configuration file in force (morvane::config_path()) for each
// registered name in order, starting from `start`, as the reload does: a name
// that selects a module (morvane::select_module) gets the reader's read for
// that module with the flags and 51, a name that selects none is passed
// over. Needs capture_library_log() first; the reads' lines become the
// reading's warnings and never reach the capture's store.
ConfigReading read_config(const std::vector<std::string> &registered_names,
                          const Flags &start = {});

enum class LogMode { kModuleWide, kPerFile };

// "module-wide" or "per-file", in text and JSON alike.
const char *mode_word(LogMode mode);

// What the configuration says, as `set` edits it: each module's mode, and
// the switch of every file under its own module (used while that module logs
// per file).
struct ConfigModel {
    std::array<LogMode, 2> mode{LogMode::kPerFile, LogMode::kPerFile};
    std::array<bool, kFileCount> enabled{};
};

// Reads a document that is not (yet) the file in force, as read_config()
// reads that file, from an anonymous memory file (no folder needed). With no
// memory for it, status is -ENOMEM.
ConfigReading read_document(const std::string &text,
                            const std::vector<std::string> &registered_names,
                            const Flags &start = {});

// The reader's warnings, "morvanectl: warning: [MODULE] TEXT" on stderr.
void print_warnings(const std::vector<Warning> &warnings);

}  // namespace morvanectl
