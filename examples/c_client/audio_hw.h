// SPDX-License-Identifier: Apache-2.0
#ifndef AUDIO_HW_H
#define AUDIO_HW_H

/* Nonzero while the flag of audio_hw.c is on. */
int audio_hw_logs(void);

/* Prints a line when audio_hw.c logs. */
void audio_hw_open_stream(int stream);

#endif
