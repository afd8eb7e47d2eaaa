// SPDX-License-Identifier: Apache-2.0
/* Plays the part of the HAL's audio_hw.c: a source file of a client module
 * that asks, before it logs, whether its own flag is on. MORVANE_FILE_LOGS()
 * finds this file's row of halModFiles by its name, "audio_hw.c". */
#include "audio_hw.h"

#include <stdio.h>

#include <morvane.h>

int audio_hw_logs(void) { return MORVANE_FILE_LOGS(); }

void audio_hw_open_stream(int stream) {
    if (MORVANE_FILE_LOGS()) printf("audio_hw.c: opening stream %d\n", stream);
}
