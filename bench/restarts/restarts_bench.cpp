// SPDX-License-Identifier: Apache-2.0
// The stop call's latency and the memory of a client that restarts the
// library, printed as two tables (scripts/bench.sh runs this after the
// timings).
//
// Stop: morvane_deinit timed in three situations.
// - first stop, right after the start: a fresh process registers "hal",
//   starts the library and stops it at once, while its monitor is still
//   setting up. One process per sample (fork), since a stopped library's
//   monitor never waits again in that process.
// - first stop, monitor idle in poll: the same, but the stop comes once the
//   monitor has set up and has waited 20 ms.
// - restart cycles: one process starts and stops the library 1,000 times in
//   a row, each stop right after its start; after the first stop each
//   monitor ends at once, but still makes and removes its watch.
// Beside them, references made of bare threads of this program: one joined
// right after its creation (what any stop right after a start costs: the
// thread must be scheduled, run and exit), doing nothing or making and
// removing a pipe and a watch as a monitor must, and one blocked in poll on a pipe,
// woken by one byte and joined (what any stop of a waiting thread costs: two
// wake-ups across CPUs and a thread's exit); and the kernel's cost that
// every stop pays: closing an inotify instance right after removing its
// watch, as the monitor's clean-up does.
//
// Memory: a fresh process starts and stops the library 1,000 times, without
// a dictionary file, with the bundled one and with a full one (128 keys of
// 32 values, 128 tags). Every successful dictionary read keeps its record
// and its sets for good, so that a pointer a lookup took stays valid; the
// table gives the growth of the resident set and of the heap in use, in
// total and per cycle.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_control/account.h"
#include "morvane.h"
#include "support/bench_files.h"
#include "support/dictionary_files.h"
#include "support/log_sinks.h"

namespace morvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// MORVANE_BENCH_QUICK makes a smoke run: a tenth of the samples and cycles.
const bool quick = getenv("MORVANE_BENCH_QUICK") != nullptr;
const int kForkedSamples = quick ? 20 : 200;
const int kCycles = quick ? 100 : 1000;
constexpr auto kIdleBeforeStop = std::chrono::milliseconds(20);
constexpr auto kBetweenReferenceThreads = std::chrono::milliseconds(3);

double microseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void start_library(const std::string &config, const std::string &dictionary) {
    use_config_file(config);
    use_dictionary_file(dictionary);
    use_null_logger();
    char hal[] = "hal";
    register_for_dynamic_logging(hal);
}

// Runs work in a child process and returns the doubles it reports.
template <typename Work>
std::vector<double> in_child(Work work) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        const std::vector<double> figures = work();
        const size_t bytes = figures.size() * sizeof(double);
        const bool written =
            write(ends[1], figures.data(), bytes) == static_cast<ssize_t>(bytes);
        _exit(written ? 0 : 1);  // no exit handlers: the scratch folder is the parent's
    }
    close(ends[1]);
    std::vector<double> figures;
    double figure;
    while (read(ends[0], &figure, sizeof(figure)) == sizeof(figure)) figures.push_back(figure);
    close(ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) return {};
    return figures;
}

std::vector<double> first_stops(const std::string &config, const std::string &dictionary,
                                bool idle_first) {
    std::vector<double> samples;
    for (int i = 0; i < kForkedSamples; ++i) {
        const std::vector<double> one = in_child([&] {
            start_library(config, dictionary);
            morvane_init();
            if (idle_first) {
                const std::optional<Account> set_up = account_wait_until(
                    [](const Account &account) {
                        return static_cast<MonitorState>(account.monitor_state) !=
                               MonitorState::kStarting;
                    },
                    std::chrono::seconds(5));
                if (!set_up || static_cast<WatchState>(set_up->watch_state) !=
                                   WatchState::kWatching) {
                    return std::vector<double>{};
                }
                std::this_thread::sleep_for(kIdleBeforeStop);
            }
            const Clock::time_point start = Clock::now();
            morvane_deinit();
            return std::vector<double>{microseconds_since(start)};
        });
        if (one.size() != 1) return {};
        samples.push_back(one[0]);
    }
    return samples;
}

std::vector<double> restart_cycle_stops(const std::string &config, const std::string &dictionary) {
    return in_child([&] {
        start_library(config, dictionary);
        std::vector<double> samples;
        for (int i = 0; i < kCycles; ++i) {
            morvane_init();
            const Clock::time_point start = Clock::now();
            morvane_deinit();
            samples.push_back(microseconds_since(start));
        }
        return samples;
    });
}

// The reference stops right after a start: a thread joined at once after
// its creation (which is not timed), doing nothing, or making and removing
// what a monitor must: a pipe, and a watch of the file on an inotify
// instance kept from one thread to the next.
std::vector<double> bare_thread_joins(const std::string &watched, bool sets_up) {
    std::vector<double> samples;
    const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0) return samples;
    for (int i = 0; i < kForkedSamples; ++i) {
        // Spaced as the restart cycles are (a start reads the dictionary
        // first): removing the last watch of a file queues the kernel's
        // release work, which wakes a worker thread only when it is idle.
        std::this_thread::sleep_for(kBetweenReferenceThreads);
        std::thread created([&] {
            if (!sets_up) return;
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return;
            inotify_rm_watch(inotify, inotify_add_watch(inotify, watched.c_str(), IN_MODIFY));
            close(ends[0]);
            close(ends[1]);
        });
        const Clock::time_point start = Clock::now();
        created.join();
        samples.push_back(microseconds_since(start));
    }
    close(inotify);
    return samples;
}

// The reference stop of an idle monitor: a thread of this program blocked in poll on a pipe for
// 20 ms, woken by one byte and joined.
std::vector<double> bare_thread_stops() {
    std::vector<double> samples;
    for (int i = 0; i < kForkedSamples; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return {};
        std::thread waiter([&] {
            pollfd entry = {ends[0], POLLIN, 0};
            while (poll(&entry, 1, -1) < 0) {
            }
        });
        std::this_thread::sleep_for(kIdleBeforeStop);
        const Clock::time_point start = Clock::now();
        const char byte = 'W';
        const bool woken = write(ends[1], &byte, 1) == 1;
        waiter.join();
        samples.push_back(microseconds_since(start));
        close(ends[0]);
        close(ends[1]);
        if (!woken) return {};
    }
    return samples;
}

// What the monitor's clean-up cost when it closed its instance: remove the
// watch, then close. Each sample in a fresh instance with a fresh watch.
std::vector<double> inotify_close_after_removal(const std::string &watched) {
    std::vector<double> samples;
    for (int i = 0; i < kForkedSamples; ++i) {
        const int inotify = inotify_init1(IN_CLOEXEC);
        const int watch = inotify_add_watch(inotify, watched.c_str(), IN_MODIFY);
        if (inotify < 0 || watch < 0) return {};
        inotify_rm_watch(inotify, watch);
        const Clock::time_point start = Clock::now();
        close(inotify);
        samples.push_back(microseconds_since(start));
    }
    return samples;
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    const size_t rank = std::min(samples.size() - 1,
                                 static_cast<size_t>(fraction * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                     samples.end());
    return samples[rank];
}

bool print_stop_row(const char *label, const std::vector<double> &samples, bool has_goal) {
    if (samples.empty()) {
        printf("| %-48s | failed |\n", label);
        return false;
    }
    const double p99 = percentile(samples, 0.99);
    printf("| %-48s | %7zu | %8.1f | %8.1f | %8.1f | %9.1f | %-9s |\n", label, samples.size(),
           percentile(samples, 0.5), percentile(samples, 0.9), p99,
           *std::max_element(samples.begin(), samples.end()),
           !has_goal ? "" : (p99 <= 1000 ? "met" : "MISSED"));
    return true;
}

// Resident set (statm) and heap in use (mallinfo2), in bytes.
std::vector<double> memory_now() {
    long pages_total = 0;
    long pages_resident = 0;
    FILE *statm = fopen("/proc/self/statm", "re");
    if (statm != nullptr) {
        if (fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        fclose(statm);
    }
    const struct mallinfo2 heap = mallinfo2();
    return {static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)),
            static_cast<double>(heap.uordblks + heap.hblkhd)};
}

// Growth of the resident set and of the heap over the cycles that follow a
// first one (which settles what the process sets up once).
std::vector<double> memory_over_cycles(const std::string &config, const std::string &dictionary) {
    return in_child([&] {
        start_library(config, dictionary);
        morvane_init();
        morvane_deinit();
        const std::vector<double> before = memory_now();
        for (int i = 0; i < kCycles; ++i) {
            morvane_init();
            morvane_deinit();
        }
        const std::vector<double> after = memory_now();
        return std::vector<double>{after[0] - before[0], after[1] - before[1]};
    });
}

bool print_memory_row(const char *label, size_t file_bytes, const std::vector<double> &growth) {
    if (growth.size() != 2) {
        printf("| %-34s | failed |\n", label);
        return false;
    }
    printf("| %-34s | %9zu | %10.0f | %9.1f | %10.0f | %9.1f |\n", label, file_bytes,
           growth[0] / 1024, growth[0] / 1024 / kCycles, growth[1] / 1024,
           growth[1] / 1024 / kCycles);
    return true;
}

std::string bundled_dictionary() {
    // The example the source tree ships, found from the working directory
    // that scripts/bench.sh uses (the tree's root).
    const std::string path = "examples/dravix.xml";
    return file_size(path) > 0 ? path : "";
}

int run() {
    const std::string config = scratch_file("config.xml");
    const std::string full = scratch_file("full_dictionary.xml");
    const std::string missing = scratch_file("no_dictionary.xml");
    if (!write_file(config, typical_config()) || !write_dictionary(full, kFullDictionary)) {
        fprintf(stderr, "restarts: cannot write the files\n");
        return 1;
    }
    bool ok = true;
    printf("| %-48s | %7s | %8s | %8s | %8s | %9s | %-9s |\n", "morvane_deinit, microseconds",
           "samples", "p50", "p90", "p99", "max", "p99 <= 1 ms");
    printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), "---------", "----------",
           "----------", "----------", "-----------", "-------------");
    ok = print_stop_row("first stop, right after the start", first_stops(config, full, false),
                        true) && ok;
    ok = print_stop_row("first stop, monitor idle in poll 20 ms", first_stops(config, full, true),
                        true) && ok;
    ok = print_stop_row("restart cycles, stop right after each start",
                        restart_cycle_stops(config, full), true) && ok;
    ok = print_stop_row("(reference) thread just created: join", bare_thread_joins(config, false),
                        false) && ok;
    ok = print_stop_row("(reference) the same, making a pipe and a watch",
                        bare_thread_joins(config, true), false) && ok;
    ok = print_stop_row("(reference) thread idle in poll: wake, join", bare_thread_stops(),
                        false) && ok;
    ok = print_stop_row("(kernel) close of inotify after rm_watch",
                        inotify_close_after_removal(config), false) && ok;

    const std::string cycles = std::to_string(kCycles) + " init/deinit cycles";
    printf("\n| %-34s | %9s | %10s | %9s | %10s | %9s |\n", cycles.c_str(),
           "file B", "RSS KiB", "per cycle", "heap KiB", "per cycle");
    printf("|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), "-----------", "------------",
           "-----------", "------------", "-----------");
    ok = print_memory_row("no dictionary file", 0, memory_over_cycles(config, missing)) && ok;
    const std::string bundled = bundled_dictionary();
    if (!bundled.empty()) {
        ok = print_memory_row("bundled dictionary (examples/)", file_size(bundled),
                              memory_over_cycles(config, bundled)) && ok;
    }
    ok = print_memory_row("full dictionary (128 keys, 128 tags)", file_size(full),
                          memory_over_cycles(config, full)) && ok;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace morvane::bench

int main() { return morvane::bench::run(); }
