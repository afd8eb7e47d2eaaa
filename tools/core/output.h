// SPDX-License-Identifier: Apache-2.0
// How morvanectl prints flag tables, changes and JSON.
#pragma once

#include <stdio.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/flags.h"
#include "tools/core/json_writer.h"

namespace morvanectl {

// One row a line: row, module, file, on/off. For scripts and grep.
void print_flag_table(FILE *out, const Flags &flags);

// Each module's files in three columns, under a heading per module; for the
// demo and the watch, where the table should fit a screen.
void print_compact_table(FILE *out, const Flags &flags, std::string_view indent);

// The rows whose flag differs, one line each: "audio_hw.c (hal): off -> on".
std::vector<std::string> flag_changes(const Flags &before, const Flags &after);

int count_on(const Flags &flags);

// "12:04:31.207"
std::string clock_time(std::chrono::system_clock::time_point when);

// Every row, 0 to 50.
std::vector<int> all_rows();

// The one JSON shape of a flag, in every command's output (docs/json.md),
//   {"row": 3, "file": "audio_route.c", "module": "hal", "on": true}
// and a list of them for the rows, in the order given, through the writer.
void write_json_flag(JsonWriter &json, int row, bool on);
void write_json_flags(JsonWriter &json, const Flags &flags, const std::vector<int> &rows);

}  // namespace morvanectl
