// SPDX-License-Identifier: Apache-2.0
#include "tools/config/config_file.h"

#include "log_control/file_paths.h"
#include "tools/config/document_trace.h"

namespace morvanectl {

const char *module_name(Module module) { return module == kHal ? "hal" : "ryn"; }

Module module_of_row(int row) { return row < kHalFileCount ? kHal : kRyn; }

ConfigReading read_config(const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_path(morvane::config_path(), registered_names, start, Elements::kLeaveOut).reading;
}

ConfigReading read_document(const std::string &text,
                            const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_text(text, registered_names, start, Elements::kLeaveOut).reading;
}

}  // namespace morvanectl
