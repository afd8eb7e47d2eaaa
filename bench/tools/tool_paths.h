// SPDX-License-Identifier: Apache-2.0
// morvanectl's configuration commands as the benchmarks run them, and their
// floor: one parse_log_xml("hal", flags, 51) of the same file with liblog's
// own logger (on a host, its stderr logger) at liblog's default priority, as
// any program that calls the library gets it, with no capture and no seam
// of the tool in it.
//
//   const ToolFixture &f = tool_fixture(16000);
//   use_config_file(f.path);
//   tool_run(ToolPath::check, f);      // the command, up to its printing
//   plain_library_read();              // the floor
//
// Measured, as each command runs it up to its printing:
//   mask           read_config for hal and ryn, the reading alone;
//   check          the file read as an untrusted file, then check_document;
//   set --dry-run  the file read under its lock, then plan_live_target with
//                  no running service (the edit, its reads before and after).
//                  The scan of the running processes that set makes first is
//                  status's cost, measured by morvane_bench_status.
// Each installs the tool's capture as the command sets it up
// (capture_library_log, then capture_only_faults); the floors install their
// own logger. The floor's lines go to stderr.
//
// The documents are the worst a hand edit makes of one hal and one ryn
// module: every file element names a file of its module in turn, so after
// the first 51 each one is a finding (switched again, or beyond the flags),
// and the library logs an error line for each one beyond the flags.
#pragma once

#include <string>

namespace morvane::bench {

enum class ToolPath { mask, check, set_dry_run };

inline constexpr ToolPath kToolPaths[] = {ToolPath::mask, ToolPath::check, ToolPath::set_dry_run};

// "mask", "check", "set_dry_run".
const char *tool_path_name(ToolPath path);

// The command's words after the tool's name, for the file at path.
std::string tool_command_words(ToolPath path, const std::string &path_of_file);

struct ToolFixture {
    std::string path;  // empty when it could not be written
    std::string text;
};

// The document of that many elements, written once to a scratch file.
const ToolFixture &tool_fixture(int elements);

// The command's work on the fixture, which is the file in force
// (use_config_file). False when it fails.
bool tool_run(ToolPath path, const ToolFixture &f);

// The floor: parse_log_xml("hal") with liblog's stderr logger at the
// priority liblog had when the process started.
bool plain_library_read();

// The same read with a logger that drops each formatted line: how much of
// the floor is liblog's writing to stderr.
bool library_read_dropping_lines();

}  // namespace morvane::bench
