// SPDX-License-Identifier: Apache-2.0
// Configurations that leave a running service with flags its next reload
// does not clear, shared by the tests of what set writes for live services.
#pragma once

namespace morvanectl {

// audio_hw.c per file, and ryn module-wide: a client started on it logs all
// 51 files.
inline constexpr char kRynModuleWide[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="MOD"/>
</audio_dynamic_log>
)";

// The same file with ryn per-file and no files: a reload clears no flag, so
// a client started on kRynModuleWide keeps logging all of them.
inline constexpr char kStaleRyn[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="FILE"/>
</audio_dynamic_log>
)";

// ryn_ipc.c listed off.
inline constexpr char kIpcListedOff[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE">
        <file name="audio_hw.c" log_enable="true"/>
    </module>
    <module name="ryn" log_mode="FILE">
        <file name="ryn_ipc.c" log_enable="false"/>
    </module>
</audio_dynamic_log>
)";

}  // namespace morvanectl
