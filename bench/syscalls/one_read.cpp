// SPDX-License-Identifier: Apache-2.0
// One read of each reader beside one of its exact floor, for strace:
//
//   strace -f -o trace build/default/bench/morvane_bench_syscalls
//
// (scripts/bench.sh --syscalls runs this and prints the lists.) Each side
// reads its file once unmarked, so that what the C library and the logger
// set up once per process stays out of the list, then once between two
// markers: write(-1, "begin <part>") and write(-1, "end <part>"), which fail
// with EBADF and do nothing else. Every system call between a part's two
// markers is that one read's.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/log_sinks.h"
#include "support/read_fixtures.h"

namespace morvane::bench {
namespace {

void marker(const std::string &text) {
    [[maybe_unused]] const ssize_t ignored = write(-1, text.data(), text.size());
}

bool traced(const std::string &part, bool (*read)(const ReadFixture &), const ReadFixture &f) {
    if (!read(f)) return false;  // the unmarked read
    marker("begin " + part);
    const bool ok = read(f);
    marker("end " + part);
    return ok;
}

bool trace_pair(const char *file, const ReadFixture &f, bool (*reader)(const ReadFixture &),
                bool (*floor)(const ReadFixture &)) {
    if (!f.error.empty()) {
        fprintf(stderr, "%s: %s\n", file, f.error.c_str());
        return false;
    }
    return traced(std::string(file) + "/reader", reader, f) &&
           traced(std::string(file) + "/floor", floor, f);
}

int run() {
    use_null_logger();
    set_log_level(LogLevel::verbose);
    bool ok = true;
    for (const ConfigFile &config : kConfigFiles) {
        ok = trace_pair(config.name, config_fixture(config), read_config, config_floor) && ok;
    }
    ok = trace_pair("dictionary_full", dictionary_fixture(), read_dictionary, dictionary_floor) &&
         ok;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace morvane::bench

int main() { return morvane::bench::run(); }
