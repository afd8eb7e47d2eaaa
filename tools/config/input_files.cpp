// SPDX-License-Identifier: Apache-2.0
#include "tools/config/input_files.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "log_control/xml_input.h"
#include "tools/config/document_trace.h"

namespace morvanectl {

std::string unreadable_reason(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    morvane::UniqueFile file = morvane::open_regular_file(path.c_str());
    if (!file) return strerror(errno);
    return "";
}

std::string xml_fault(const std::string &path) {
    // The library's own reader says where the document breaks.
    const DocumentTrace trace = trace_path(path, {"hal"});
    if (trace.reading.status != -EINVAL) return "";
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && status.st_size == 0) return "the file is empty";
    return fault_text(trace);
}

std::string xml_fault_in_text(const std::string &text) {
    if (text.empty()) return "the file is empty";
    const DocumentTrace trace = trace_text(text, {"hal"});
    return trace.reading.status == -EINVAL ? fault_text(trace) : "";
}

}  // namespace morvanectl
