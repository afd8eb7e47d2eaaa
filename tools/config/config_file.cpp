// SPDX-License-Identifier: Apache-2.0
#include "tools/config/config_file.h"

#include <stdio.h>

#include "morvane_seams.h"
#include "tools/config/document_trace.h"
#include "tools/core/print.h"

namespace morvanectl {

std::string_view keep_text(TextPool &pool, std::string_view text) {
    auto found = pool.texts.find(text);
    if (found == pool.texts.end()) found = pool.texts.emplace(text).first;
    return *found;
}

ConfigReading read_config(const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_path(morvane::config_path(), registered_names, start, Elements::kLeaveOut).reading;
}

ConfigReading read_document(const std::string &text,
                            const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_text(text, registered_names, start, Elements::kLeaveOut).reading;
}

const char *mode_word(LogMode mode) {
    return mode == LogMode::kModuleWide ? "module-wide" : "per-file";
}

void print_warnings(const std::vector<Warning> &warnings) {
    // stderr has no buffer: the lines go out in blocks, not in a write each.
    constexpr size_t kBlock = 64 * 1024;
    std::string block;
    for (const Warning &warning : warnings) {
        block += "morvanectl: warning: [";
        block += escaped(warning.module);
        block += "] ";
        block += escaped(warning.text);  // the library's line may quote the file
        block += '\n';
        if (block.size() >= kBlock) {
            write_own(stderr, block);
            block.clear();
        }
    }
    write_own(stderr, block);
}

}  // namespace morvanectl
