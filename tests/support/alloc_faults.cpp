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

// The captured lines live in static storage, so that storing one allocates
// nothing and a test can compare the live blocks before and after a call.
struct StoredLine {
    int priority;
    char tag[32];
    char text[1024];  // liblog's longest message
};
constexpr size_t kLogCapacity = 1024;
std::mutex log_mutex;
StoredLine log_store[kLogCapacity];
size_t log_count = 0;
bool log_overflowed = false;

void copy_text(char *target, size_t size, const char *text) {
    snprintf(target, size, "%s", text != nullptr ? text : "");
}

void fault_safe_logger(const struct __android_logger_data *line, const char *message) {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_count == kLogCapacity) {
        log_overflowed = true;
        return;
    }
    StoredLine &stored = log_store[log_count++];
    stored.priority = line->priority;
    copy_text(stored.tag, sizeof stored.tag, line->tag);
    copy_text(stored.text, sizeof stored.text, message);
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

FaultSafeLog::FaultSafeLog() {
    __android_log_set_logger(fault_safe_logger);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    clear();
}

FaultSafeLog::~FaultSafeLog() { __android_log_set_logger(__android_log_stderr_logger); }

std::vector<LogLine> FaultSafeLog::lines() const {
    AllocFaults::Pause pause;
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_overflowed) ADD_FAILURE() << "more than " << kLogCapacity << " lines captured";
    std::vector<LogLine> lines;
    for (size_t i = 0; i < log_count; ++i) {
        lines.push_back({log_store[i].priority, log_store[i].tag, log_store[i].text});
    }
    return lines;
}

void FaultSafeLog::clear() {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_count = 0;
    log_overflowed = false;
}

}  // namespace morvane::test

using morvane::test::live;
using morvane::test::take_fault;

extern "C" void *malloc(size_t size) {
    if (take_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_malloc(size);
    if (block != nullptr) ++live;
    return block;
}

extern "C" void *calloc(size_t count, size_t size) {
    if (take_fault()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *block = __libc_calloc(count, size);
    if (block != nullptr) ++live;
    return block;
}

extern "C" void *realloc(void *block, size_t size) {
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

extern "C" void free(void *block) {
    if (block != nullptr) --live;
    __libc_free(block);
}
