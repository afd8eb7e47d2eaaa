// SPDX-License-Identifier: Apache-2.0
// What the library writes to the system log, as the tool sees it.
//
//   capture_library_log(verbose);            // once, before the first library call
//   parse_log_xml("hal", flags, 51);
//   for (const LibraryLine &line : take_library_lines()) ...
//
// liblog has one logger per process. The tool installs its own, so that it
// can show the library's warnings, echo every line on stderr with -v and print
// what kv_dump, gkv2str and mod2str write. Lines arrive from any thread (the
// monitor logs too) and are kept under a lock until the tool takes them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace morvanectl {

// The tag under which libcutils logs the pairs of a dumped key/value set.
inline constexpr const char kKeyValueSetTag[] = "str_params";

struct LibraryLine {
    int priority;
    std::string tag;
    std::string text;  // without trailing newlines
    std::chrono::system_clock::time_point when;
    pid_t thread;  // the thread that logged it
};

// Installs the capture as liblog's logger at verbose priority. With
// echo_to_stderr every line is also written to stderr as "D/tag: text".
void capture_library_log(bool echo_to_stderr);

// The lines captured since the last call, in order; empties the store.
std::vector<LibraryLine> take_library_lines();

// The captured lines that the calling thread logged, in order; takes them
// out of the store and leaves the other threads' lines (the monitor's) for
// take_library_lines().
std::vector<LibraryLine> take_own_library_lines();

// A descriptor, for poll(), that is readable while captured lines wait in
// the store; take_library_lines() drains it.
int library_log_fd();

// Whether the line reports a fault: its priority is warning or above. (A
// read that fails as a whole says so by its status, not by a line.)
bool is_fault(const LibraryLine &line);

// The letter liblog's own tools show for a priority: V, D, I, W, E, F.
char priority_letter(int priority);

}  // namespace morvanectl
