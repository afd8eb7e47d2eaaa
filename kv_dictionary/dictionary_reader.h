// SPDX-License-Identifier: Apache-2.0
// The dictionary reader's section machine, shared with its tests. The
// record it fills is the record store's (record_store.h).
#pragma once

#include <stdint.h>

#include "record_store.h"
#include "morvane.h"

namespace morvane {

// The dictionary file's section in force. One value for the whole process,
// carried over from one parse to the next; only the element handlers change
// it.
enum class KvSection : uint8_t {
    none,
    platforms,
    platform,
    key_list,
    graph_key,
    cal_key,
    module_tags,
};

extern KvSection kv_section MORVANE_GUARDED_BY(record_lock);

}  // namespace morvane
