// SPDX-License-Identifier: Apache-2.0
#include "tools/core/flags.h"

namespace morvanectl {

const char *module_name(Module module) { return module == kHal ? "hal" : "ryn"; }

Module module_of_row(int row) { return row < kHalFileCount ? kHal : kRyn; }

}  // namespace morvanectl
