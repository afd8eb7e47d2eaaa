// SPDX-License-Identifier: Apache-2.0
// Suggestions for a mistyped name: the candidates nearest it by edit
// distance, for check's findings and for the command line's settings,
// commands and options.
//
//   nearest_names("a2pd.c", file_names)   // "did you mean 'a2dp.c'?"
#pragma once

#include <string>
#include <vector>

namespace morvanectl {

// The text in lower case (ASCII letters only).
std::string lower_case(std::string text);

// "did you mean 'a' or 'b'?" for the candidates nearest the name (at most
// three, in the candidates' order) when they are near enough to be a slip:
// at most 2 edits (a letter added, dropped, changed, or two neighbours
// swapped), or a third of the name's length for longer names. Case is
// ignored in the distance, so "HAL" finds "hal". "" when none is near.
// Allocates; time is the name's length times each candidate's.
std::string nearest_names(const std::string &name, const std::vector<std::string> &candidates);

}  // namespace morvanectl
