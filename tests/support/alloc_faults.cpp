// SPDX-License-Identifier: Apache-2.0
#include "support/alloc_faults.h"

#include <android/log.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>

#include "support/under_valgrind.h"

// glibc's own allocator, which the replacements below forward to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace morvane::test {
namespace {

struct ThreadPlan {
    bool armed;
    bool persistent;
    int paused;
    bool injected;
    size_t fail_at;
    size_t seen;
};

// Plain data with constant initialisation: touching it allocates nothing.
constinit thread_local ThreadPlan plan{};
std::atomic<long> live{0};

bool take_fault() {
    if (!plan.armed || plan.paused > 0) return false;
    ++plan.seen;
    const bool fail = plan.fail_at != 0 &&
                      (plan.seen == plan.fail_at || (plan.persistent && plan.seen > plan.fail_at));
    if (fail) plan.injected = true;
    return fail;
}

}  // namespace

bool AllocFaults::available() { return !under_valgrind(); }

void AllocFaults::arm(size_t fail_at, bool persistent) {
    plan.fail_at = fail_at;
    plan.persistent = persistent;
    plan.seen = 0;
    plan.injected = false;
    plan.armed = true;
}

size_t AllocFaults::disarm() {
    plan.armed = false;
    return plan.seen;
}

bool AllocFaults::injected() { return plan.injected; }

long AllocFaults::live_blocks() { return live.load(); }

AllocFaults::Pause::Pause() { ++plan.paused; }
AllocFaults::Pause::~Pause() { --plan.paused; }

}  // namespace morvane::test

using morvane::test::live;
using morvane::test::take_fault;

// The replacements must be in the executable's dynamic symbol table, where
// the loader binds the C library's, expat's and libstdc++'s calls to them.
// The build hides symbols by default: GCC leaves these definitions visible
// (as <stdlib.h> declared them), clang hides them, and then only this
// executable's own calls would reach them.
#define MORVANE_INTERPOSED extern "C" __attribute__((visibility("default")))

MORVANE_INTERPOSED void *malloc(size_t size) {
    if (take_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_malloc(size);
    if (block != nullptr) ++live;
    return block;
}

MORVANE_INTERPOSED void *calloc(size_t count, size_t size) {
    if (take_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_calloc(count, size);
    if (block != nullptr) ++live;
    return block;
}

MORVANE_INTERPOSED void *realloc(void *block, size_t size) {
    if (block == nullptr) return malloc(size);
    if (size == 0) {
        // glibc frees the block and returns null.
        --live;
        return __libc_realloc(block, 0);
    }
    if (take_fault()) {
        errno = ENOMEM;
        return nullptr;  // the block stays the caller's
    }
    return __libc_realloc(block, size);
}

MORVANE_INTERPOSED void free(void *block) {
    if (block != nullptr) --live;
    __libc_free(block);
}
