// SPDX-License-Identifier: Apache-2.0
// The flag table as every command sees it: its rows, the module each row
// belongs to, and one value a row.
#pragma once

#include <stdint.h>

#include <array>

#include "morvane.h"
#include "morvane_seams.h"

namespace morvanectl {

inline constexpr int kFileCount = HAL_MOD_FILE_COUNT;
// The rows of halModFiles below this one are the "hal" module's files.
inline constexpr int kHalFileCount = morvane::kHalFileRows;

enum Module { kHal = 0, kRyn = 1 };
inline constexpr std::array<Module, 2> kModules = {kHal, kRyn};

const char *module_name(Module module);
Module module_of_row(int row);

using Flags = std::array<int32_t, kFileCount>;

// Whether the two give every row the same state (1 is on, anything else off).
bool same_flags(const Flags &a, const Flags &b);

}  // namespace morvanectl
