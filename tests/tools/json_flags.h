// SPDX-License-Identifier: Apache-2.0
// The one JSON shape of flags that every morvanectl command prints
// (docs/json.md), as the tests read and check it.
//
//   const std::vector<int> rows = flag_rows(document["flags"]);  // checks the shape
//   EXPECT_EQ(flag_string(document["flags"]), "1000...");        // all 51 rows
#pragma once

#include <string>
#include <vector>

#include "tools/json_document.h"

namespace morvane::test {

// Checks that the value is a list of flags, each exactly {"row", "file",
// "module", "on"} naming its row of halModFiles, in ascending row order;
// returns their rows (nothing when the shape is wrong).
std::vector<int> flag_rows(const nlohmann::json &list);

// The list's flags as "0" and "1" in row order; the list must hold all 51.
std::string flag_string(const nlohmann::json &list);

// Checks every flag list anywhere in a command's JSON, by the keys that hold
// them in docs/json.md ("flags", "file_flags", "changes", "differs"; a null
// one stands for no list); returns how many it checked.
int check_every_flag_list(const nlohmann::json &value);

}  // namespace morvane::test
