// SPDX-License-Identifier: Apache-2.0
#include "tools/support/errors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "tools/config/input_files.h"

namespace morvanectl {

int usage_error(const CommandLine &command_line, const std::string &message) {
    fprintf(stderr, "morvanectl %s: %s (see 'morvanectl %s --help')\n",
            command_line.command.c_str(), message.c_str(), command_line.command.c_str());
    return kExitUsage;
}

int file_error(const std::string &path, const std::string &reason) {
    fprintf(stderr, "morvanectl: %s: %s\n", path.c_str(), reason.c_str());
    return kExitFileError;
}

int check_readable(const std::string &path) {
    const std::string reason = unreadable_reason(path);
    return reason.empty() ? kExitSuccess : file_error(path, "cannot read: " + reason);
}

int reader_failure(const std::string &path, int32_t status) {
    return file_error(path, reader_failure_reason(path, status));
}

std::string reader_failure_reason(const std::string &path, int32_t status) {
    if (status == -EINVAL) {
        const std::string fault = xml_fault(path);
        return "not a well-formed XML document" + (fault.empty() ? std::string() : ": " + fault);
    }
    if (status == -ENOMEM) return "out of memory while reading it";
    const std::string reason = unreadable_reason(path);
    return "cannot read: " + (reason.empty() ? "the library's reader failed (" +
                                                   std::string(strerror(-status)) + ")"
                                             : reason);
}

std::string document_failure_reason(const std::string &text, int32_t status) {
    if (status == -EINVAL) {
        const std::string fault = xml_fault_in_text(text);
        return "not a well-formed XML document" + (fault.empty() ? std::string() : ": " + fault);
    }
    if (status == -ENOMEM) return "out of memory while reading it";
    return "the library's reader failed (" + std::string(strerror(-status)) + ")";
}

}  // namespace morvanectl
