// SPDX-License-Identifier: Apache-2.0
// Where the benchmarks send the library's log lines, and at which priority.
//
//   use_null_logger();                    // liblog formats, nothing is kept
//   set_log_level(LogLevel::verbose);     // every line formatted
//   auto lines = record_log_lines([] { parse_log_xml("hal", mask, 51); });
//   replay_log_lines(lines);              // the same calls again, for a floor
//
// The null logger is what the floors are measured against: the cost of a
// log call up to the sink, without the sink's own work.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

namespace morvane::bench {

enum class LogLevel {
    verbose,       // minimum priority verbose: every line is formatted
    host_default,  // liblog's own host default: debug lines are filtered
};

const char *log_level_name(LogLevel level);

// Installs liblog's minimum priority for this level.
void set_log_level(LogLevel level);

// Installs a logger that receives each formatted line and drops it.
void use_null_logger();

// The same, counting the lines that reach it (those that pass the minimum
// priority); lines_reaching_logger() gives the count so far.
void use_counting_null_logger();
size_t lines_reaching_logger();

struct LoggedLine {
    int priority;
    std::string tag;
    std::string text;
};

// Runs the work at verbose with a logger that keeps every line, and returns
// the lines in order. Afterwards the null logger is installed and the level
// is verbose.
std::vector<LoggedLine> record_log_lines(const std::function<void()> &work);

// One __android_log_print call per line, with its priority and tag and the
// text passed through "%s": the same calls, minus the formatting of the
// original conversions.
void replay_log_lines(const std::vector<LoggedLine> &lines);

// True when both runs logged the same lines in the same order, each with the
// same priority, tag and text; otherwise difference names the first line
// that differs.
bool same_lines(const std::vector<LoggedLine> &reader, const std::vector<LoggedLine> &floor,
                std::string &difference);

}  // namespace morvane::bench
