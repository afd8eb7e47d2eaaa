// SPDX-License-Identifier: Apache-2.0
/* A counting allocator for the memory benchmark program.
 *
 * glibc lets a program replace malloc, free, calloc and realloc (and the
 * aligned family); its own internal allocations, those of expat, liblog,
 * libcutils and the C++ runtime then come here too. Each call forwards to
 * glibc's allocator and adds or removes the block's usable size, so the
 * figures are the bytes that the allocator really hands out. The counters are
 * atomic because the library's monitor and the benchmark threads allocate
 * concurrently. */
#include "memory/counting_allocator.h"

#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);

/* The build hides symbols by default; the replacements must be seen by the
 * shared libraries. */
#define REPLACEMENT __attribute__((visibility("default")))

static atomic_size_t in_use;
static atomic_size_t peak;

static void note_allocated(void *block) {
    if (block == NULL) return;
    const size_t size = malloc_usable_size(block);
    const size_t now = atomic_fetch_add_explicit(&in_use, size, memory_order_relaxed) + size;
    size_t seen = atomic_load_explicit(&peak, memory_order_relaxed);
    while (now > seen && !atomic_compare_exchange_weak_explicit(&peak, &seen, now,
                                                                memory_order_relaxed,
                                                                memory_order_relaxed)) {
    }
}

static void note_freed(void *block) {
    if (block == NULL) return;
    atomic_fetch_sub_explicit(&in_use, malloc_usable_size(block), memory_order_relaxed);
}

size_t counted_heap_in_use(void) { return atomic_load_explicit(&in_use, memory_order_relaxed); }

size_t counted_heap_peak(void) { return atomic_load_explicit(&peak, memory_order_relaxed); }

void reset_counted_heap_peak(void) {
    atomic_store_explicit(&peak, counted_heap_in_use(), memory_order_relaxed);
}

REPLACEMENT void *malloc(size_t size) {
    void *block = __libc_malloc(size);
    note_allocated(block);
    return block;
}

REPLACEMENT void *calloc(size_t count, size_t size) {
    void *block = __libc_calloc(count, size);
    note_allocated(block);
    return block;
}

REPLACEMENT void *realloc(void *block, size_t size) {
    const size_t old_size = block != NULL ? malloc_usable_size(block) : 0;
    void *moved = __libc_realloc(block, size);
    if (moved != NULL || (block != NULL && size == 0)) {
        /* The old block is gone (moved, resized in place, or freed). */
        atomic_fetch_sub_explicit(&in_use, old_size, memory_order_relaxed);
        note_allocated(moved);
    }
    return moved;
}

REPLACEMENT void free(void *block) {
    note_freed(block);
    __libc_free(block);
}

REPLACEMENT void *memalign(size_t alignment, size_t size) {
    void *block = __libc_memalign(alignment, size);
    note_allocated(block);
    return block;
}

REPLACEMENT void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

REPLACEMENT void *valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

REPLACEMENT int posix_memalign(void **result, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void *block = memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *result = block;
    return 0;
}
