// SPDX-License-Identifier: Apache-2.0
#include "support/memory_use.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace morvane::test {
namespace {

size_t status_kilobytes(const char *field) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    size_t kilobytes = 0;
    const size_t field_length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        // The colon keeps a field from matching a longer name. From "VmRSS:  5120 kB", strtoull
        // skips the blanks and returns 5120, which resident_bytes() makes 5242880.
        if (strncmp(line, field, field_length) == 0 && line[field_length] == ':') {
            kilobytes = strtoull(line + field_length + 1, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return kilobytes;
}

struct ThreadCall {
    void (*body)(void *);
    void *argument;
};

void *thread_entry(void *call) {
    auto *thread_call = static_cast<ThreadCall *>(call);
    thread_call->body(thread_call->argument);
    return nullptr;
}

}  // namespace

bool reset_peak_resident() {
    // "5" resets the peak resident set size (proc(5), clear_refs).
    FILE *clear_refs = fopen("/proc/self/clear_refs", "w");
    if (clear_refs == nullptr) return false;
    const bool written = fputs("5", clear_refs) >= 0;
    // fputs may only fill the buffer, so a refusal by the kernel can first show in fclose.
    return fclose(clear_refs) == 0 && written;
}

size_t resident_bytes() { return status_kilobytes("VmRSS") * 1024; }

size_t peak_resident_bytes() { return status_kilobytes("VmHWM") * 1024; }

size_t peak_growth_since(size_t before) {
    const size_t peak = peak_resident_bytes();
    return peak > before ? peak - before : 0;
}

void run_with_stack(size_t stack_bytes, void (*body)(void *), void *argument) {
    // This can live on the caller's stack because the join below outlasts the thread's use of it.
    ThreadCall call{body, argument};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, thread_entry, &call);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace morvane::test
