// SPDX-License-Identifier: Apache-2.0
#include "tools/config/input_files.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "morvane_seams.h"
#include "tools/config/document_trace.h"
#include "tools/core/errors.h"

namespace morvanectl {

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

int reader_failure(const std::string &path, int32_t status) {
    return file_error(path, reader_failure_reason(path, status));
}

namespace {

// One wording for a failed read of a file and of a document in memory.
std::string failure_reason(int32_t status, const std::string &fault, const std::string &unreadable) {
    if (status == -EINVAL) {
        return "not a well-formed XML document" + (fault.empty() ? std::string() : ": " + fault);
    }
    if (status == -ENOMEM) return "out of memory while reading it";
    if (!unreadable.empty()) return "cannot read: " + unreadable;
    return "the library's reader failed (" + std::string(strerror(-status)) + ")";
}

}  // namespace

std::string reader_failure_reason(const std::string &path, int32_t status) {
    if (status == -EINVAL) return failure_reason(status, xml_fault(path), "");
    const std::string reason = unreadable_reason(path);
    return failure_reason(status, "", reason.empty() && status != -ENOMEM
                                          ? "the library's reader failed (" +
                                                std::string(strerror(-status)) + ")"
                                          : reason);
}

std::string document_failure_reason(const std::string &text, int32_t status) {
    return failure_reason(status, status == -EINVAL ? xml_fault_in_text(text) : "", "");
}

}  // namespace morvanectl
