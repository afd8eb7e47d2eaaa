// SPDX-License-Identifier: Apache-2.0
#include "support/summary.h"

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <vector>

namespace morvane::bench {
namespace {

std::vector<SummaryRow> &rows() {
    // A local static is built on first use, so rows can be added from static initialisers of other
    // source files, whatever order those run in.
    static std::vector<SummaryRow> table;
    return table;
}

std::vector<std::function<void()>> &end_of_run_work() {
    static std::vector<std::function<void()>> work;
    return work;
}

// Every repetition of one benchmark.
struct Measurements {
    // One entry per repetition that succeeded, in nanoseconds whatever unit the benchmark
    // displays.
    std::vector<double> real_ns;
    std::map<std::string, std::vector<double>> counters;
    std::string error;
};

// Keeps the console reporter's output (sent to stderr) and every run.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;  // we take our own medians
            // The registered name, without the iteration and repetition
            // settings that Google Benchmark appends.
            std::string name = run.run_name.function_name;
            // A benchmark "read" with the argument 8 is filed as "read/8", the form a row has to
            // use.
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            // The entry is created even for a run that failed, so its error reaches both the table
            // and the exit status.
            Measurements &m = results_[name];
            if (run.error_occurred) {
                m.error = run.error_message;
                continue;
            }
            // The adjusted time is in the run's own unit, and the multiplier is that unit's count
            // per second: 2.5 ms / 1e3 * 1e9 gives 2,500,000 ns.
            m.real_ns.push_back(run.GetAdjustedRealTime() /
                                benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
            for (const auto &[name, counter] : run.counters) {
                m.counters[name].push_back(counter.value);
            }
        }
        // The console still gets every run, including the aggregates skipped above.
        ConsoleReporter::ReportRuns(runs);
    }

    const std::map<std::string, Measurements> &results() const { return results_; }

  private:
    std::map<std::string, Measurements> results_;
};

// Takes a copy because it sorts. The values must not be empty, which figure_of checks first; an
// even count averages the middle two, so 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A figure and the spread of its repetitions, (max - min) / median.
struct Figure {
    // False with an empty error means that nothing was measured, which prints as "not run" rather
    // than "error".
    bool present = false;
    std::string error;
    double value = 0;
    double spread = 0;
    size_t repetitions = 0;
};

Figure figure_of(const std::map<std::string, Measurements> &results, const Quantity &q) {
    Figure f;
    const auto found = results.find(q.benchmark);
    if (found == results.end()) return f;
    const Measurements &m = found->second;
    // One failed repetition turns the whole figure into an error, even if others gave values.
    if (!m.error.empty()) {
        f.error = m.error;
        return f;
    }
    const std::vector<double> *values = &m.real_ns;
    if (!q.counter.empty()) {
        const auto counter = m.counters.find(q.counter);
        if (counter == m.counters.end()) {
            f.error = "no counter " + q.counter;
            return f;
        }
        values = &counter->second;
    }
    if (values->empty()) return f;
    f.present = true;
    f.value = median(*values);
    f.repetitions = values->size();
    const auto [low, high] = std::minmax_element(values->begin(), values->end());
    // Repetitions of 90, 100 and 120 give (120 - 90) / 100 = 0.3. A zero median has no relative
    // spread, so 0 stands in.
    f.spread = f.value != 0 ? (*high - *low) / std::fabs(f.value) : 0;
    return f;
}

std::string format_value(double value, Unit unit) {
    char text[64];
    if (unit == Unit::count) {
        snprintf(text, sizeof text, "%.2f", value);
    } else if (unit == Unit::bytes) {
        // The size is judged by magnitude because a difference can be negative: -1536 bytes prints
        // as "-1.5 KiB".
        if (std::fabs(value) >= 1024.0 * 1024.0) {
            snprintf(text, sizeof text, "%.2f MiB", value / (1024.0 * 1024.0));
        } else if (std::fabs(value) >= 1024.0) {
            snprintf(text, sizeof text, "%.1f KiB", value / 1024.0);
        } else {
            snprintf(text, sizeof text, "%.0f B", value);
        }
    } else if (std::fabs(value) >= 1e6) {
        snprintf(text, sizeof text, "%.2f ms", value / 1e6);
    } else if (std::fabs(value) >= 1e3) {
        snprintf(text, sizeof text, "%.2f us", value / 1e3);
    } else {
        snprintf(text, sizeof text, "%.2f ns", value);
    }
    return text;
}

std::string format_figure(const Figure &f, Unit unit) {
    if (!f.error.empty()) return "error";
    if (!f.present) return "not run";
    std::string text = format_value(f.value, unit);
    if (f.repetitions > 1) {
        char spread[32];
        // The spread is the full range as a fraction, so times 50 gives half of it in percent: 0.3
        // prints as ±15%.
        snprintf(spread, sizeof spread, " ±%.0f%%", f.spread * 50);
        text += spread;
    }
    return text;
}

std::string format_compared(double compared, Compare compare, Unit unit) {
    // A difference keeps the unit of its operands, while a ratio has none and gets three decimals.
    if (compare == Compare::difference) return format_value(compared, unit);
    char text[32];
    snprintf(text, sizeof text, "%.3f", compared);
    return text;
}

void print_summary(const std::map<std::string, Measurements> &results, std::ostream &out) {
    std::vector<SummaryRow> table = rows();
    // Sorts a copy by group; being stable, it keeps rows of one group in the order they were
    // added.
    std::stable_sort(table.begin(), table.end(),
                     [](const SummaryRow &a, const SummaryRow &b) { return a.group < b.group; });
    // The largest count is taken, since failed repetitions add no time and benchmarks can differ.
    size_t repetitions = 0;
    for (const auto &[name, m] : results) repetitions = std::max(repetitions, m.real_ns.size());

    char line[512];
    out << "\nSummary (median of up to " << repetitions
        << " repetitions; ± is half the range over them)\n\n";
    snprintf(line, sizeof line, "| %-56s | %-17s | %-17s | %-10s | %-12s | %-7s |\n", "path",
             "measured", "floor", "compared", "goal", "verdict");
    out << line;
    // Each dash run is two longer than its column, to cover the spaces around the text.
    snprintf(line, sizeof line, "|%s|%s|%s|%s|%s|%s|\n", std::string(58, '-').c_str(),
             std::string(19, '-').c_str(), std::string(19, '-').c_str(),
             std::string(12, '-').c_str(), std::string(14, '-').c_str(),
             std::string(9, '-').c_str());
    out << line;
    int previous_group = -1;
    for (const SummaryRow &row : table) {
        if (previous_group != -1 && row.group != previous_group) out << "|\n";
        previous_group = row.group;
        const Figure measured = figure_of(results, row.measured);
        const Figure floor =
            row.compare == Compare::none ? Figure{} : figure_of(results, row.floor);
        std::string floor_text = row.compare == Compare::none ? "" : format_figure(floor, row.unit);
        std::string compared_text;
        std::string goal_text;
        std::string verdict;
        // NaN stands for "nothing to compare" and keeps the verdict blank, as when a side is
        // missing or a ratio's floor is zero.
        double compared = NAN;
        if (measured.present && (row.compare == Compare::none || floor.present)) {
            if (row.compare == Compare::ratio) {
                compared = floor.value != 0 ? measured.value / floor.value : NAN;
            } else if (row.compare == Compare::difference) {
                compared = measured.value - floor.value;
            } else {
                compared = measured.value;
            }
            if (row.compare != Compare::none) {
                compared_text = format_compared(compared, row.compare, row.unit);
            }
        }
        // kNoGoal is NaN, which equals nothing, itself included, so it has to be tested with
        // isnan.
        if (!std::isnan(row.goal)) {
            goal_text = "<= " + (row.compare == Compare::ratio
                                     ? format_compared(row.goal, row.compare, row.unit)
                                     : format_value(row.goal, row.unit));
            // The goal is an inclusive upper limit: for 1.10, a ratio of 1.10 is met and 1.12 is
            // missed.
            if (!std::isnan(compared)) verdict = compared <= row.goal ? "met" : "MISSED";
        }
        snprintf(line, sizeof line, "| %-56s | %-17s | %-17s | %-10s | %-12s | %-7s |\n",
                 row.label.c_str(), format_figure(measured, row.unit).c_str(),
                 floor_text.c_str(), compared_text.c_str(), goal_text.c_str(), verdict.c_str());
        out << line;
        if (!measured.error.empty()) out << "|   error: " << measured.error << "\n";
        if (!floor.error.empty()) out << "|   floor error: " << floor.error << "\n";
    }
}

}  // namespace

void add_summary_row(SummaryRow row) { rows().push_back(std::move(row)); }

void at_end_of_run(std::function<void()> work) { end_of_run_work().push_back(std::move(work)); }

int run_benchmarks_with_summary(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is reported and
    // ends the program before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    // Raw results go to stderr so that stdout carries the summary alone.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs in the order queued. Work must not call at_end_of_run itself, because growing the list
    // would invalidate this loop's iterators.
    for (const auto &work : end_of_run_work()) work();
    print_summary(reporter.results(), std::cout);
    benchmark::Shutdown();
    // Only errors reported by benchmarks count here: a missed goal, or a row naming a counter that
    // does not exist, still returns 0.
    for (const auto &[name, m] : reporter.results()) {
        if (!m.error.empty()) return 1;
    }
    return 0;
}

}  // namespace morvane::bench
