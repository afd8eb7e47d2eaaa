// SPDX-License-Identifier: Apache-2.0
// The table that a benchmark program prints after its run: each hot path's
// figure beside its floor, compared as a ratio or a difference, with its goal.
//
//   add_summary_row({kConfigRows, "config read, typical, verbose",
//                    {"config_read/typical/verbose/reader"},
//                    {"config_read/typical/verbose/floor"},
//                    Compare::ratio, Unit::nanoseconds, 1.10});
//   int main(int argc, char **argv) { return run_benchmarks_with_summary(argc, argv); }
//
// A figure is the median over the run's repetitions. Goals are reported,
// never asserted: the program fails only when a benchmark reports an error.
#pragma once

#include <limits>
#include <functional>
#include <string>

namespace morvane::bench {

enum class Unit { nanoseconds, bytes, count };

// A benchmark's real time per iteration (no counter named) or its counter.
struct Quantity {
    std::string benchmark;
    std::string counter;
};

enum class Compare {
    none,        // the measured figure alone
    ratio,       // measured / floor
    difference,  // measured - floor
};

inline constexpr double kNoGoal = std::numeric_limits<double>::quiet_NaN();

// Row groups, printed in this order.
enum RowGroup {
    kFlagCheckRows = 100,
    kConfigReadRows = 200,
    kDictionaryReadRows = 300,
    kLookupRows = 400,
    kReloadRows = 500,
    kMemoryRows = 600,
    kToolConfigRows = 700,
    kToolStatusRows = 800,
};

struct SummaryRow {
    int group;
    std::string label;
    Quantity measured;
    Quantity floor;  // unused when compare is none
    Compare compare;
    Unit unit;       // of measured and floor
    double goal;     // upper limit of the compared figure, or kNoGoal
};

// Adds a row to the table. Safe to call from static initialisers.
void add_summary_row(SummaryRow row);

// Work to do after the last benchmark has run (stopping a thread a benchmark
// started, say). Safe to call from a benchmark.
void at_end_of_run(std::function<void()> work);

// Runs the benchmarks that the command line selects (Google Benchmark's own
// flags, --benchmark_out=FILE for the raw JSON among them), prints the raw
// results to stderr and the summary table to stdout. Returns 1 when a
// benchmark reported an error, else 0.
int run_benchmarks_with_summary(int argc, char **argv);

}  // namespace morvane::bench
