// SPDX-License-Identifier: Apache-2.0
// Text that fits the operator's screen: 80 columns, or the terminal's width
// when stdout is a wider terminal. Long sentences wrap at blanks under an
// indent; a shell command wraps with a backslash at the end of each line but
// the last, so that it still runs when pasted as printed.
//
//   print_wrapped(stdout, "    fix: ", "         ", fix);
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

namespace morvanectl {

inline constexpr int kTextWidth = 80;

// kTextWidth, or the terminal's width when stdout is a terminal wider than
// that.
int text_width();

// The lines of the text wrapped at blanks to the width: the first begins
// with `first`, the others with `rest`. A word longer than a line is cut.
std::vector<std::string> wrap_words(const std::string &text, const std::string &first,
                                    const std::string &rest, int width);

// The same for a shell command line: wrapped at blanks only, each line but
// the last ending in " \"; a word is never cut.
std::vector<std::string> wrap_command(const std::string &command, const std::string &first,
                                      const std::string &rest, int width);

// Prints wrap_words(text, first, rest, text_width()), one line each, the
// text escaped as print.h escapes outside bytes (the indents are the
// tool's own).
void print_wrapped(FILE *out, const std::string &first, const std::string &rest,
                   const std::string &text);
void print_command(FILE *out, const std::string &first, const std::string &rest,
                   const std::string &command);

}  // namespace morvanectl
