// Internal view of what the configuration reader applied, for the tool.
#pragma once

#include <stdint.h>

namespace morvane {

// How many module elements of the wanted module parse_log_xml() has applied
// in this process, by mode, since it started. The tool reads the counts
// before and after a call to tell a module-wide module from a per-file one
// without reading the reader's log lines. Lock-free; never allocates.
struct ModuleModeCounts {
    uint32_t module_wide;  // log_mode "MOD": every flag set
    uint32_t per_file;     // any other log_mode: the module's file elements read
};
ModuleModeCounts module_mode_counts();

}  // namespace morvane
