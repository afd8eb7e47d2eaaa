// SPDX-License-Identifier: Apache-2.0
// Internal view of the file table and the flag array.
#pragma once

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "../log_control/atomic_ref.h"
#include "morvane.h"

namespace morvane {

// Rows below this one are the "hal" module's files, the rest the "ryn"
// module's (the table's order, which clients rely on).
inline constexpr int kHalFileRows = 34;

// File names match as prefixes over at most this many characters.
inline constexpr size_t kFileNameCompareLength = 64;

// The row of halModFiles that stringToValue(halModFiles, HAL_MOD_FILE_COUNT,
// name) gives, or -EINVAL: the configuration reader's lookup, without the
// exported function's checks of its table and count. No allocation, no lock.
int32_t file_table_row(const char *name);

// Flags are shared with client threads that read them without a lock, so
// every store is one whole 32-bit word; no order between flags is promised.
inline void store_flag(int32_t *mask, size_t index, int32_t value) {
    AtomicRef<int32_t>(mask[index]).store(value, std::memory_order_relaxed);
}

inline int32_t load_flag(const int32_t *mask, size_t index) {
    return AtomicRef<const int32_t>(mask[index]).load(std::memory_order_relaxed);
}

}  // namespace morvane
