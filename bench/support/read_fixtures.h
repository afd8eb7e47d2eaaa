// SPDX-License-Identifier: Apache-2.0
// The files that the read benchmarks time, each read once by the reader and
// once by its exact floor before anything is timed or counted:
//
//   const ReadFixture &f = config_fixture(kConfigFiles[0]);
//   if (!f.error.empty()) ...               // the floor does not match the reader
//   read_config(f);  config_floor(f);       // the pair to time
//
// Both the timings and the instruction counts use these, so they measure
// the same files and the same floors.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "support/dictionary_files.h"
#include "support/floors.h"
#include "support/log_sinks.h"

namespace morvane::bench {

struct ConfigFile {
    const char *name;
    const char *label;
    bool (*write)(const std::string &path);
    bool has_goal;  // the read goals name the typical and the 1 MiB file
};

// A typical file (both modules per file, a third module whole), a 1 MiB
// per-file file and a module-wide file.
extern const ConfigFile kConfigFiles[3];

// A written file, the lines one read of it logs (recorded at verbose), the
// exact floor's plan, and, for the dictionary, the sets the reader builds.
struct ReadFixture {
    std::string path;
    size_t bytes = 0;
    std::vector<LoggedLine> lines;
    CallPlan plan;
    std::vector<PairSet> sets;
    // Empty when the fixture is sound: written, read, and the exact floor
    // logs the reader's lines (and builds the reader's sets).
    std::string error;
};

// Made on first use; points the library at the file before it returns.
const ReadFixture &config_fixture(const ConfigFile &config);
const ReadFixture &dictionary_fixture();

// The timed pairs. The library must read the fixture's file (use_config_file,
// use_dictionary_file). False on a failure.
bool read_config(const ReadFixture &f);   // parse_log_xml("hal", hal_log_mask, 51)
bool config_floor(const ReadFixture &f);
bool read_dictionary(const ReadFixture &f);  // parse_kv_xml()
bool dictionary_floor(const ReadFixture &f);

}  // namespace morvane::bench
