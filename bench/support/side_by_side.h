// SPDX-License-Identifier: Apache-2.0
// Measures a path and its floor in the same benchmark, alternately, so that
// both see the same machine: on a shared, noisy host a drift in load or
// clock speed then moves both figures together instead of skewing the ratio.
//
//   run_side_by_side(state, [] { return parse_log_xml(...) == 0; },
//                    [] { return floor_read(); });
//
// Each iteration times one batch of the measured path and one batch of the
// floor, in turn first (ABAB... then BABA...). The counters measured_ns and
// floor_ns are the medians over the iterations of the time per call; the
// benchmark's own time is that of both batches. Either function returns
// false on failure, which ends the benchmark with an error.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace morvane::bench {

inline double median_of(std::vector<double> &values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Register with ->UseManualTime().
template <typename Measured, typename Floor>
void run_side_by_side(benchmark::State &state, Measured measured, Floor floor, int batch = 1) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> measured_ns;
    std::vector<double> floor_ns;
    bool measured_first = true;
    // Times one batch; false when a call failed.
    auto timed = [batch](auto &work, std::vector<double> &samples, double &seconds) {
        const auto start = Clock::now();
        for (int i = 0; i < batch; ++i) {
            if (!work()) return false;
        }
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        samples.push_back(elapsed.count() * 1e9 / batch);
        seconds += elapsed.count();
        return true;
    };
    for (auto _ : state) {
        double seconds = 0;
        for (const bool measured_turn : {measured_first, !measured_first}) {
            const bool ok = measured_turn ? timed(measured, measured_ns, seconds)
                                          : timed(floor, floor_ns, seconds);
            if (!ok) {
                state.SkipWithError(measured_turn ? "the measured path failed"
                                                  : "the floor failed");
                return;
            }
        }
        state.SetIterationTime(seconds);
        measured_first = !measured_first;
    }
    state.counters["measured_ns"] = median_of(measured_ns);
    state.counters["floor_ns"] = median_of(floor_ns);
}

}  // namespace morvane::bench
