// The two files the library reads, in one place.
//
// The shipped library reads only the fixed device paths. The tests and the
// command-line tool link the internal static library and point the readers
// and the monitor at other files through set_file_paths(); the function is
// hidden, so no client of libmorvane.so can reach it.
#pragma once

namespace morvane {

inline constexpr const char kDefaultConfigPath[] =
    "/data/vendor/audio/audio_dynamic_log.xml";
inline constexpr const char kDefaultDictionaryPath[] = "/vendor/etc/dravix.xml";

// The path of the dynamic log configuration file in force.
const char *config_path();

// The path of the key-vector dictionary file in force.
const char *dictionary_path();

// Points the library at other files; a null argument restores that path's
// default. The strings are copied. Call it while no reader or monitor runs.
void set_file_paths(const char *config, const char *dictionary);

}  // namespace morvane
