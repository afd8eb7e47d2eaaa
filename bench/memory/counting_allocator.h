// SPDX-License-Identifier: Apache-2.0
// Heap accounting of the memory benchmark program, which replaces malloc and
// its family with versions that count the bytes in use.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Usable bytes of every block allocated and not yet freed.
size_t counted_heap_in_use(void);

// The highest value of counted_heap_in_use() since the last reset.
size_t counted_heap_peak(void);

// Starts a new peak from the bytes in use now.
void reset_counted_heap_peak(void);

#ifdef __cplusplus
}
#endif
