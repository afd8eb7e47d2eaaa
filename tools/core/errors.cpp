// SPDX-License-Identifier: Apache-2.0
#include "tools/core/errors.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "morvane_seams.h"
#include "tools/core/print.h"

namespace morvanectl {

int usage_error(const CommandLine &command_line, const std::string &message) {
    print_err("morvanectl %s: %s (see 'morvanectl %s --help')\n", command_line.command.c_str(),
              message.c_str(), command_line.command.c_str());
    return kExitUsage;
}

int file_error(const std::string &path, const std::string &reason) {
    print_err("morvanectl: %s: %s\n", path.c_str(), reason.c_str());
    return kExitFileError;
}

std::string unreadable_reason(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    morvane::UniqueFile file = morvane::open_regular_file(path.c_str());
    if (!file) return strerror(errno);
    return "";
}

int check_readable(const std::string &path) {
    const std::string reason = unreadable_reason(path);
    return reason.empty() ? kExitSuccess : file_error(path, "cannot read: " + reason);
}

}  // namespace morvanectl
