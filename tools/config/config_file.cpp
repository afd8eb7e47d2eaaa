// SPDX-License-Identifier: Apache-2.0
#include "tools/config/config_file.h"

#include <stdio.h>

#include "morvane_seams.h"
#include "tools/config/document_trace.h"

namespace morvanectl {

ConfigReading read_config(const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_path(morvane::config_path(), registered_names, start).reading;
}

ConfigReading read_document(const std::string &text,
                            const std::vector<std::string> &registered_names, const Flags &start) {
    return trace_text(text, registered_names, start).reading;
}

void print_warnings(const std::vector<Warning> &warnings) {
    for (const Warning &warning : warnings) {
        fprintf(stderr, "morvanectl: warning: [%s] %s\n", warning.module.c_str(),
                warning.text.c_str());
    }
}

}  // namespace morvanectl
