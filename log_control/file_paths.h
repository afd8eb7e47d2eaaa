// SPDX-License-Identifier: Apache-2.0
// The two files the library reads, in one place.
//
// The shipped library reads only the fixed device paths. The tests and the
// command-line tool link the internal static library and point the readers
// and the monitor at other files through set_file_paths(); the function is
// hidden, so no client of libmorvane.so can reach it.
#pragma once

#include <limits.h>
#include <stddef.h>

namespace morvane {

inline constexpr const char kDefaultConfigPath[] =
    "/data/vendor/audio/audio_dynamic_log.xml";
inline constexpr const char kDefaultDictionaryPath[] = "/vendor/etc/dravix.xml";

// The path of the dynamic log configuration file in force.
const char *config_path();

// The path of the key-vector dictionary file in force.
const char *dictionary_path();

// Room for a path and its terminating NUL: the kernel's own limit.
inline constexpr size_t kMaxPathSize = PATH_MAX;

// Points the library at other files; a null argument restores that path's
// default. The strings are copied into static buffers (no allocation). A path
// of kMaxPathSize characters or more cannot be kept: that file then names no
// file at all, so every read of it fails as opening the long path would, and
// the call returns false. Call it while no reader or monitor runs.
bool set_file_paths(const char *config, const char *dictionary);

}  // namespace morvane
