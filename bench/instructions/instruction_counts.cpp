// SPDX-License-Identifier: Apache-2.0
// Instruction counts of the readers beside their exact floors, for callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no --branch-sim=yes
//            build/default/bench/morvane_bench_instructions
//
// (scripts/bench.sh --instructions runs this and prints the table.) For each
// file and log level, the reader and then its floor each read the file once
// uncounted, to warm up, then a number of times counted; each side's count
// is dumped as its own callgrind part, named "<file>/<level>/<side>", with
// the number of reads in the name. The counts do not move from run to run,
// unlike the timings on a shared machine. Outside valgrind the program only
// checks the fixtures (reader and floor log the same lines) and exits.
#include <stdio.h>
#include <valgrind/callgrind.h>

#include <string>

#include "support/log_sinks.h"
#include "support/read_fixtures.h"

namespace morvane::bench {
namespace {

// Counts reads of one side as one callgrind part.
bool count(const std::string &part, int reads, bool (*read)(const ReadFixture &),
           const ReadFixture &f) {
    if (!read(f)) return false;  // the warm-up read, not counted
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    bool ok = true;
    for (int i = 0; i < reads; ++i) ok = read(f) && ok;
    CALLGRIND_TOGGLE_COLLECT;
    const std::string name = part + "/x" + std::to_string(reads);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    return ok;
}

bool count_pair(const char *file, LogLevel level, int reads, const ReadFixture &f,
                bool (*reader)(const ReadFixture &), bool (*floor)(const ReadFixture &)) {
    if (!f.error.empty()) {
        fprintf(stderr, "%s: %s\n", file, f.error.c_str());
        return false;
    }
    use_null_logger();
    set_log_level(level);
    const std::string prefix = std::string(file) + "/" + log_level_name(level) + "/";
    return count(prefix + "reader", reads, reader, f) && count(prefix + "floor", reads, floor, f);
}

int run() {
    bool ok = true;
    for (LogLevel level : {LogLevel::verbose, LogLevel::host_default}) {
        for (const ConfigFile &config : kConfigFiles) {
            // About 0.4 M instructions for a small file, 130 M for 1 MiB.
            const ReadFixture &f = config_fixture(config);
            const int reads = f.bytes > 100000 ? 2 : 20;
            ok = count_pair(config.name, level, reads, f, read_config, config_floor) && ok;
        }
        ok = count_pair("dictionary_full", level, 4, dictionary_fixture(), read_dictionary,
                        dictionary_floor) &&
             ok;
    }
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace morvane::bench

int main() { return morvane::bench::run(); }
