// SPDX-License-Identifier: Apache-2.0
// Instruction counts of morvanectl's mask, check and set --dry-run beside
// their floor, one plain parse_log_xml("hal") (tools/tool_paths.h), for
// callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no --branch-sim=yes
//            build/default/bench/morvane_bench_tool_instructions
//
// (scripts/bench.sh --instructions runs this after the readers' counts.)
// Each side runs once uncounted, then once counted, as its own callgrind
// part "tool_<path>_<elements>/default/<reader|floor>/x1". The floor's lines
// go to /dev/null. Outside valgrind the program runs each side once and
// exits.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <string>

#include "support/bench_files.h"
#include "tools/tool_paths.h"

namespace morvane::bench {
namespace {

template <typename Work>
bool count(const std::string &part, Work work) {
    if (!work()) return false;  // the warm-up run, not counted
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const bool ok = work();
    CALLGRIND_TOGGLE_COLLECT;
    const std::string name = part + "/x1";
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    return ok;
}

int run() {
    // The floor writes a line per refused element to stderr.
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    bool ok = true;
    for (const int elements : {2000, 16000}) {
        const ToolFixture &f = tool_fixture(elements);
        if (f.path.empty()) return 1;
        use_config_file(f.path);
        for (const ToolPath path : kToolPaths) {
            const std::string prefix = std::string("tool_") + tool_path_name(path) + "_" +
                                       std::to_string(elements) + "/default/";
            ok = count(prefix + "reader", [&] { return tool_run(path, f); }) && ok;
            ok = count(prefix + "floor", [] { return plain_library_read(); }) && ok;
        }
    }
    if (!ok) fprintf(stdout, "morvane_bench_tool_instructions: a run failed\n");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace morvane::bench

int main() { return morvane::bench::run(); }
