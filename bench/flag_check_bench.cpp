// SPDX-License-Identifier: Apache-2.0
// The check a client makes before it logs from one of its source files: a
// load of its word of hal_log_mask and a branch. Beside it, the same loop
// without the load (the floor: what the loop itself costs) and liblog's own
// per-tag check, the alternative the platform offers.
#include <android/log.h>
#include <benchmark/benchmark.h>

#include "morvane.h"
#include "support/log_sinks.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

// A client knows its file's index at compile time.
constexpr int kClientFileIndex = 17;
constexpr const char kClientTag[] = "audio_hw_primary";

// ClobberMemory in each loop tells the compiler that memory may have
// changed, as it may for a flag another thread rewrites: without it the load
// would be hoisted out of the loop.

void flag_check(benchmark::State &state) {
    long taken = 0;
    for (auto _ : state) {
        if (hal_log_mask[kClientFileIndex]) ++taken;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(taken);
}

void empty_loop(benchmark::State &state) {
    long taken = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(taken);
        benchmark::ClobberMemory();
    }
}

void liblog_is_loggable(benchmark::State &state) {
    use_null_logger();
    set_log_level(LogLevel::host_default);
    long taken = 0;
    for (auto _ : state) {
        if (__android_log_is_loggable(ANDROID_LOG_DEBUG, kClientTag, ANDROID_LOG_INFO)) ++taken;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(taken);
}

const bool registered = [] {
    benchmark::RegisterBenchmark("flag_check/hal_log_mask", flag_check);
    benchmark::RegisterBenchmark("flag_check/empty_loop", empty_loop);
    benchmark::RegisterBenchmark("flag_check/android_log_is_loggable", liblog_is_loggable);
    add_summary_row({kFlagCheckRows, "flag check: load beyond the empty loop",
                     {"flag_check/hal_log_mask", ""}, {"flag_check/empty_loop", ""},
                     Compare::difference, Unit::nanoseconds, kNoGoal});
    add_summary_row({kFlagCheckRows, "flag check / __android_log_is_loggable",
                     {"flag_check/hal_log_mask", ""},
                     {"flag_check/android_log_is_loggable", ""}, Compare::ratio,
                     Unit::nanoseconds, kNoGoal});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
