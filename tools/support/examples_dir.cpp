// SPDX-License-Identifier: Apache-2.0
#include "tools/support/examples_dir.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

namespace morvanectl {

std::string examples_dir(std::string *error) {
    // Not argv[0], which is whatever the caller typed or a name on PATH.
    std::error_code read_error;
    const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", read_error);
    if (read_error) {
        *error = "cannot find the tool's own path: " + read_error.message();
        return "";
    }
    // With the binary at /usr/bin/morvanectl and ../share/morvane/examples as the relative path,
    // this gives /usr/share/morvane/examples; the normalizing works on the text alone.
    const std::string folder =
        (binary.parent_path() / MORVANE_EXAMPLES_DIR).lexically_normal().string();
    for (const char *name : {"audio_dynamic_log.xml", "dravix.xml"}) {
        const std::string file = folder + "/" + name;
        if (access(file.c_str(), R_OK) != 0) {
            *error = "the examples are not installed: " + file + ": " + strerror(errno);
            return "";
        }
    }
    return folder;
}

}  // namespace morvanectl
