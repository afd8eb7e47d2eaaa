// SPDX-License-Identifier: Apache-2.0
#include "tools/core/output.h"

#include <time.h>

#include <algorithm>

#include "tools/core/print.h"

namespace morvanectl {
namespace {

const char *state(int32_t flag) { return flag == 1 ? "on" : "off"; }

}  // namespace

void print_flag_table(FILE *out, const Flags &flags) {
    print_to(out, "%4s  %-6s  %-22s  %s\n", "row", "module", "file", "log");
    for (int row = 0; row < kFileCount; ++row) {
        print_to(out, "%4d  %-6s  %-22s  %s\n", row, module_name(module_of_row(row)),
                halModFiles[row].file_name, state(flags[row]));
    }
}

void print_compact_table(FILE *out, const Flags &flags, std::string_view indent) {
    constexpr int kColumns = 3;
    const int margin = static_cast<int>(indent.size());
    for (const Module module : kModules) {
        const int first = module == kHal ? 0 : kHalFileCount;
        const int end = module == kHal ? kHalFileCount : kFileCount;
        int on = 0;
        for (int row = first; row < end; ++row) on += flags[row] == 1;
        if (on == 0 || on == end - first) {
            print_to(out, "%.*s%s: %s %d files log\n", margin, indent.data(), module_name(module),
                    on == 0 ? "none of its" : "all", end - first);
            continue;
        }
        print_to(out, "%.*s%s: %d of %d files log\n", margin, indent.data(), module_name(module), on,
                end - first);
        for (int row = first; row < end; row += kColumns) {
            std::string line(indent);
            for (int column = row; column < std::min(row + kColumns, end); ++column) {
                char cell[40];
                snprintf(cell, sizeof(cell), "    %-21s %-3s", halModFiles[column].file_name,
                         flags[column] == 1 ? "on" : "-");
                line += cell;
            }
            while (line.back() == ' ') line.pop_back();
            print_to(out, "%s\n", line.c_str());
        }
    }
}

std::vector<std::string> flag_changes(const Flags &before, const Flags &after) {
    std::vector<std::string> changes;
    for (int row = 0; row < kFileCount; ++row) {
        if (before[row] == after[row]) continue;
        changes.push_back(std::string(halModFiles[row].file_name) + " (" +
                          module_name(module_of_row(row)) + "): " + state(before[row]) + " -> " +
                          state(after[row]));
    }
    return changes;
}

int count_on(const Flags &flags) {
    return static_cast<int>(std::count(flags.begin(), flags.end(), 1));
}

std::string clock_time(std::chrono::system_clock::time_point when) {
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    struct tm local;
    localtime_r(&seconds, &local);
    char text[32];
    snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(millis));
    return text;
}

std::vector<int> all_rows() {
    std::vector<int> rows;
    for (int row = 0; row < kFileCount; ++row) rows.push_back(row);
    return rows;
}

void write_json_flag(JsonWriter &json, int row, bool on) {
    json.begin_object();
    json.number_member("row", row);
    json.string_member("file", halModFiles[row].file_name);
    json.string_member("module", module_name(module_of_row(row)));
    json.bool_member("on", on);
    json.end_object();
}

void write_json_flags(JsonWriter &json, const Flags &flags, const std::vector<int> &rows) {
    json.begin_array();
    for (const int row : rows) write_json_flag(json, row, flags[row] == 1);
    json.end_array();
}

}  // namespace morvanectl
