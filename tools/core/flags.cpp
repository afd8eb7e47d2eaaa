// SPDX-License-Identifier: Apache-2.0
#include "tools/core/flags.h"

namespace morvanectl {

const char *module_name(Module module) { return module == kHal ? "hal" : "ryn"; }

Module module_of_row(int row) { return row < kHalFileCount ? kHal : kRyn; }

bool same_flags(const Flags &a, const Flags &b) {
    for (int row = 0; row < kFileCount; ++row) {
        if ((a[row] == 1) != (b[row] == 1)) return false;
    }
    return true;
}

}  // namespace morvanectl
