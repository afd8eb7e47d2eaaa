// SPDX-License-Identifier: Apache-2.0
// What the library writes to the system log, as the tool sees it.
//
//   capture_library_log(verbose);            // once, before the first library call
//   morvane_init();
//   for (const LibraryLine &line : take_library_lines()) ...
//
//   LineSink sink{on_line, &state};          // a read of this thread's own
//   {
//       const ScopedLineSink to_sink(sink);
//       read_log_xml(...);                   // its lines go to on_line, not the store
//   }
//
// liblog has one logger per process. The tool installs its own, so that it
// can show the library's warnings, echo every line on stderr with -v and print
// what kv_dump, gkv2str and mod2str write. Lines arrive from any thread (the
// monitor logs too) and are kept under a lock until the tool takes them: one
// buffer of their texts and a small record per line, no system call per line
// (the wake pipe gets one byte when the store stops being empty). A thread
// that reads for itself installs a sink instead, and its lines go straight to
// it, never to the store.
//
// The store is never destroyed: a monitor thread that logs while the process
// exits finds it whole.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace morvanectl {

// The tag under which libcutils logs the pairs of a dumped key/value set.
inline constexpr const char kKeyValueSetTag[] = "str_params";

struct LibraryLine {
    int priority;
    std::string tag;
    std::string text;  // without trailing newlines
    std::chrono::system_clock::time_point when;
};

// Installs the capture as liblog's logger at verbose priority, so that every
// line is captured. With echo_to_stderr every line is also written to stderr
// as "D/tag: text".
void capture_library_log(bool echo_to_stderr);

// For a command that uses only the lines that report faults (warning and
// above): liblog then passes on, and the library formats, no line below
// warning. Without effect while lines are echoed, which shows them all.
void capture_only_faults();

// The lines captured since the last call, in order; empties the store.
std::vector<LibraryLine> take_library_lines();

// A descriptor, for poll(), that is readable while captured lines wait in
// the store; take_library_lines() drains it.
int library_log_fd();

// Where the lines a thread logs go while it has a sink. text is without its
// trailing newlines; tag and text are valid only during the call.
struct LineSink {
    void (*on_line)(void *user, int priority, std::string_view tag, std::string_view text);
    void *user;
};

// Gives the calling thread's lines to sink for the life of this object (the
// thread's earlier sink, if any, comes back after). Other threads' lines
// still go to the store; echo on stderr goes on as before.
class ScopedLineSink {
public:
    explicit ScopedLineSink(const LineSink &sink);
    ~ScopedLineSink();
    ScopedLineSink(const ScopedLineSink &) = delete;
    ScopedLineSink &operator=(const ScopedLineSink &) = delete;

private:
    const LineSink *previous_;
};

// Whether the line reports a fault: its priority is warning or above. (A
// read that fails as a whole says so by its status, not by a line.)
bool is_fault(int priority);
inline bool is_fault(const LibraryLine &line) { return is_fault(line.priority); }

// The letter liblog's own tools show for a priority: V, D, I, W, E, F.
char priority_letter(int priority);

}  // namespace morvanectl
