// SPDX-License-Identifier: Apache-2.0
// The lines that differ between two versions of a text, for set --dry-run.
//
//   print_line_changes(stdout, old_text, new_text, 1);
//
// prints each change with one unchanged line around it, under the old
// text's line number:
//
//   @@ line 12
//         <file name="hfp.c" log_enable="true"/>
//   -     <file name="usb.c" log_enable="true"/>
//   +     <file name="usb.c" log_enable="false"/>
//         <file name="voice.c" log_enable="true"/>
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvanectl {

// The lines of a text, without their line breaks: views of the text, valid
// while it is.
std::vector<std::string_view> text_lines(const std::string &text);

struct LineChange {
    enum class Kind { kSame, kRemoved, kAdded } kind;
    size_t old_line;  // 0-based; for kAdded the old line it comes before
    size_t new_line;  // 0-based; for kRemoved the new line it comes before
};

// A shortest edit script from the old lines to the new ones (Myers' greedy
// diff, between the lines that the texts do not share at their start and
// end): time and memory grow with those lines times the number of changed
// lines, which set's edits keep small. Within a run of changes the removed
// lines come before the added ones.
std::vector<LineChange> line_changes(const std::vector<std::string_view> &old_lines,
                                     const std::vector<std::string_view> &new_lines);
std::vector<LineChange> line_changes(const std::vector<std::string> &old_lines,
                                     const std::vector<std::string> &new_lines);

// Prints the changed lines, each run with `context` unchanged lines before
// and after; runs whose context touches are printed as one hunk. Lines go
// out indented by two spaces, as "- ", "+ " or "  " before the text.
void print_line_changes(FILE *out, const std::string &old_text, const std::string &new_text,
                        size_t context);

}  // namespace morvanectl
