// SPDX-License-Identifier: Apache-2.0
#include "log_control/file_paths.h"

#include <string.h>

#include <atomic>

namespace morvane {
namespace {

// Fixed buffers rather than strings: nothing here has a destructor, so a
// monitor that reloads while exit() destroys the process's static objects
// still reads a valid path. The atomics let a reader on the monitor thread
// see a consistent pointer even though the seam is meant for set-up time.
constinit char config_override[kMaxPathSize];
constinit char dictionary_override[kMaxPathSize];
constinit std::atomic<const char *> config_in_force{kDefaultConfigPath};
constinit std::atomic<const char *> dictionary_in_force{kDefaultDictionaryPath};

// The empty path names no file: every open of it fails, as an open of a
// path too long to keep would.
constexpr const char kNoFile[] = "";

// Puts `path` in force for one of the two files: the default for null, the
// copy in `buffer`, or no file when it does not fit. False only then.
bool put_in_force(std::atomic<const char *> &in_force, char (&buffer)[kMaxPathSize],
                  const char *path, const char *default_path) {
    if (path == nullptr) {
        in_force.store(default_path, std::memory_order_release);
        return true;
    }
    const size_t length = strnlen(path, kMaxPathSize);
    if (length == kMaxPathSize) {
        in_force.store(kNoFile, std::memory_order_release);
        return false;
    }
    memcpy(buffer, path, length + 1);
    in_force.store(buffer, std::memory_order_release);
    return true;
}

}  // namespace

const char *config_path() { return config_in_force.load(std::memory_order_acquire); }

const char *dictionary_path() {
    return dictionary_in_force.load(std::memory_order_acquire);
}

bool set_file_paths(const char *config, const char *dictionary) {
    const bool config_kept =
        put_in_force(config_in_force, config_override, config, kDefaultConfigPath);
    const bool dictionary_kept = put_in_force(dictionary_in_force, dictionary_override,
                                              dictionary, kDefaultDictionaryPath);
    return config_kept && dictionary_kept;
}

}  // namespace morvane
