// SPDX-License-Identifier: Apache-2.0
// Reload latency: how long after a rewrite of the configuration file a client
// sees the flag that the rewrite changed, beside a reference monitor that
// does what a monitor must and nothing else, woken by the same rewrites.
//
// The library runs as in the service: "hal" registered, morvane_init, the
// monitor watching the configuration file (pointed at a scratch file through
// the path seam); later "ryn" is registered too, and every reload then reads
// the file once per module. A writer rewrites the file in place, keeping its
// inode, so that one flag flips; the flipped flag is set only by the
// document's last element, a module of the last registered module, so the
// change becomes visible at the end of the reload's last parse. Each rewrite
// is made twice: with truncation (open with O_TRUNC, one write, close) and
// then, flipping the flag back, without (the same bytes written over a file
// of the same length: the two versions are padded to one length with
// trailing white space). The truncation is itself a modification, so its
// event can start a reload of the empty file before the write's event is
// read; such a reload fails (counted by the error line it logs per module,
// the only line that passes the host default; the reference's failed reads
// are counted beside them), and the flag waits for the next reload.
//
// The reference monitor is a thread of this program blocked in poll on an
// inotify instance of its own, watching the same file for modification.
// When poll returns it reads the queued events and, if one is a
// modification, makes the exact floor's read of the file for each registered
// module (expat streaming the file from fopen(path, "r") in the readers'
// pieces, making the reader's own log calls; see support/floors.h), storing
// into flags of its own the flags the reader stores, at the same elements. Before a case is
// timed, reader and floor are run on each version and must log identical
// lines. One client thread spins on both flags and notes when each changes:
// the latency of each is from the start of the write to that sighting.
//
// The writer waits for both sightings, then pauses a few milliseconds so
// that the next rewrite meets idle monitors, as separate edits of the file
// would. With MORVANE_BENCH_SAMPLES_DIR set, every sample is written there
// (reload_<modules>_<size>.dat) for the plot that scripts/bench.sh draws.
//
// The library's monitor can run once per process, so every case is measured
// in one benchmark, which stops the library at its end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_control/handles.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/bench_files.h"
#include "support/floors.h"
#include "support/log_sinks.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRewrites = 1000;
constexpr int kQuickRewrites = 50;  // MORVANE_BENCH_QUICK: a smoke run
constexpr auto kSightingTimeout = std::chrono::seconds(2);
constexpr auto kPauseBetweenRewrites = std::chrono::milliseconds(3);
constexpr int kMostLostSightings = 10;
// The kernel wakes the watchers of a file one after another, in the order of
// the addresses of their inotify instances, and the second is woken some
// microseconds after the first (more on a virtual machine). The reference
// monitor therefore makes its instance anew every this many rewrites, so that
// it comes before the library's about as often as after it.
constexpr int kRewritesPerReferenceInstance = 25;
// A "ryn" file that the generated document's rotation leaves out: only its
// last element moves this flag.
constexpr int kFlippedRow = HAL_MOD_FILE_COUNT - 1;

struct FileSize {
    const char *name;
    size_t bytes;
};
constexpr FileSize kFileSizes[] = {{"2KiB", 2 * 1024}, {"64KiB", 64 * 1024}};

// The registered modules of each case, in registration order; the last one
// sets the flipped flag.
struct ModuleCase {
    const char *name;
    int count;
};
constexpr const char *kModules[] = {"hal", "ryn"};
constexpr ModuleCase kModuleCases[] = {{"1module", 1}, {"2modules", 2}};

double nanoseconds(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// Rewrites the file with one write, keeping its inode (and so both watches),
// truncating it first or writing over it; `written` is when the write was
// called. False on a failure.
bool rewrite_in_place(const std::string &path, const std::string &content, bool truncate,
                      Clock::time_point &written) {
    UniqueFd fd(open(path.c_str(), truncate ? O_WRONLY | O_TRUNC : O_WRONLY));
    if (!fd) return false;
    written = Clock::now();
    return write(fd.get(), content.data(), content.size()) ==
           static_cast<ssize_t>(content.size());
}

// One case's two versions of the document (index 1 sets the flipped flag),
// and the exact floor's plan of each version for each registered module.
struct CaseFiles {
    std::string versions[2];
    CallPlan plans[2][std::size(kModules)];
    int modules = 1;
};

// The versions of a document of about this size, whose last element, a
// module of the last registered module, sets the flipped flag on and off;
// each is planned from a scratch copy.
bool make_case(const FileSize &size, const ModuleCase &modules, CaseFiles &files) {
    const std::string path = scratch_file(std::string("reload_version_") + size.name + ".xml");
    files.modules = modules.count;
    for (int on = 0; on < 2; ++on) {
        const LastElement last{kModules[modules.count - 1], kFlippedRow, on == 1};
        if (!write_per_file_config(path, size.bytes - 160, &last)) return false;
        files.versions[on] = read_whole_file(path);
    }
    // One length for both, so that either can be written over the other.
    const size_t length = std::max(files.versions[0].size(), files.versions[1].size());
    for (int on = 0; on < 2; ++on) {
        files.versions[on].resize(length, '\n');
        if (!write_file(path, files.versions[on])) return false;
        for (int m = 0; m < modules.count; ++m) {
            if (!plan_config_calls(path.c_str(), kModules[m], files.plans[on][m])) return false;
        }
    }
    return true;
}

// Waits on a condition variable until the count passes `before`; the time
// noted with the latest count, or false on timeout.
class Sightings {
  public:
    int count() const { return count_.load(std::memory_order_acquire); }

    void note(Clock::time_point at) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            at_ = at;
            count_.fetch_add(1, std::memory_order_release);
        }
        changed_.notify_one();
    }

    bool wait_beyond(int before, Clock::time_point &at) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kSightingTimeout, [&] { return count() > before; })) {
            return false;
        }
        at = at_;
        return true;
    }

  private:
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point at_;
};

// The flags the reference monitor stores, where and when the reader stores
// the library's. The client spins on a flag of each array, so every store
// into the cache line it reads costs the storing monitor a transfer of that
// line; the reference's array therefore starts at the same offset within a
// cache line as hal_log_mask, and its line holds nothing else.
alignas(64) int32_t reference_storage[HAL_MOD_FILE_COUNT + 32];
int32_t *const reference_mask =
    reference_storage + (reinterpret_cast<uintptr_t>(hal_log_mask) % 64) / sizeof(int32_t);

// The client: spins on both flags and notes each change it sees.
class FlagWatcher {
  public:
    FlagWatcher() : thread_([this] { watch(); }) {}
    ~FlagWatcher() {
        stop_.store(true);
        thread_.join();
    }

    Sightings library;
    Sightings reference;

  private:
    void watch() {
        int32_t last_library = load_flag(hal_log_mask, kFlippedRow);
        int32_t last_reference = load_flag(reference_mask, kFlippedRow);
        while (!stop_.load(std::memory_order_relaxed)) {
            // Spinning less hard takes fewer of the lines the monitors store into.
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            const int32_t now_library = load_flag(hal_log_mask, kFlippedRow);
            const int32_t now_reference = load_flag(reference_mask, kFlippedRow);
            if (now_library != last_library) {
                last_library = now_library;
                library.note(Clock::now());
            }
            if (now_reference != last_reference) {
                last_reference = now_reference;
                reference.note(Clock::now());
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reference monitor: blocked in poll on its own watch of the file; on a
// modification, the exact floor's read per registered module, storing the
// reader's flags as the version being written sets them.
class ReferenceMonitor {
  public:
    explicit ReferenceMonitor(std::string path) : path_(std::move(path)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
        inotify_.reset(inotify_init1(IN_CLOEXEC));
        if (!inotify_ || inotify_add_watch(inotify_.get(), path_.c_str(), IN_MODIFY) < 0) return;
        thread_ = std::thread([this] { wait_for_modifications(); });
    }
    ~ReferenceMonitor() {
        if (thread_.joinable()) {
            const char byte = 'x';
            if (write(stop_write_.get(), &byte, 1) == 1) thread_.join();
            else thread_.detach();
        }
    }

    bool ready() const { return thread_.joinable(); }

    // Reads of a module that found the file not well-formed (a truncated
    // file), as the library's failed parses are counted.
    size_t failed_reads() const { return failed_reads_.load(std::memory_order_relaxed); }

    // The case and the version the writer is about to write; set before each
    // write, so the thread follows that version's plans.
    void expect(const CaseFiles *files, int version) {
        files_.store(files, std::memory_order_release);
        version_.store(version, std::memory_order_release);
    }

  private:
    void wait_for_modifications() {
        pollfd entries[2] = {{inotify_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        alignas(inotify_event) char events[4096];
        for (;;) {
            if (poll(entries, 2, -1) < 0) continue;  // EINTR
            if ((entries[1].revents & POLLIN) != 0) return;
            if ((entries[0].revents & POLLIN) == 0) continue;
            const ssize_t bytes = read(inotify_.get(), events, sizeof events);
            bool modified = false;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= bytes;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events + at);
                modified = modified || (event->mask & IN_MODIFY) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            const CaseFiles *files = files_.load(std::memory_order_acquire);
            if (!modified || files == nullptr) continue;
            const int version = version_.load(std::memory_order_acquire);
            for (int m = 0; m < files->modules; ++m) {
                if (!config_exact_floor(path_.c_str(), kModules[m], files->plans[version][m],
                                        reference_mask)) {
                    failed_reads_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }

    std::string path_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    UniqueFd inotify_;
    std::atomic<const CaseFiles *> files_{nullptr};
    std::atomic<int> version_{0};
    std::atomic<size_t> failed_reads_{0};
    std::thread thread_;
};

double percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const double last = static_cast<double>(sorted.size() - 1);
    const size_t rank = static_cast<size_t>(fraction * last + 0.5);
    return sorted[rank];
}

// Every sample of one case, by rewrite: from the start of the write to the
// client's sighting, for the library and the reference.
struct Samples {
    std::vector<double> truncating;
    std::vector<double> truncating_reference;
    std::vector<double> overwrite;
    std::vector<double> overwrite_reference;
    size_t failed_parses = 0;  // of a truncated file, during the rewrites with truncation
    size_t reference_failed_reads = 0;  // the same for the reference
};

// Writes the samples, each series sorted, one row per rank: the fraction
// below it, then in µs the library and the reference with truncation, then
// both without.
void write_samples(const std::string &name, const Samples &s) {
    const char *dir = getenv("MORVANE_BENCH_SAMPLES_DIR");
    if (dir == nullptr || *dir == '\0') return;
    const std::string path = std::string(dir) + "/reload_" + name + ".dat";
    UniqueFile out(fopen(path.c_str(), "w"));
    if (!out) return;
    std::vector<double> series[] = {s.truncating, s.truncating_reference, s.overwrite,
                                    s.overwrite_reference};
    for (auto &one : series) std::sort(one.begin(), one.end());
    fprintf(out.get(),
            "# fraction truncating_us truncating_reference_us overwrite_us "
            "overwrite_reference_us\n");
    const size_t n = s.truncating.size();
    for (size_t i = 0; i < n; ++i) {
        fprintf(out.get(), "%.4f", static_cast<double>(i + 1) / static_cast<double>(n));
        for (const auto &one : series) fprintf(out.get(), " %.2f", one[i] / 1e3);
        fprintf(out.get(), "\n");
    }
}

int rewrites() { return getenv("MORVANE_BENCH_QUICK") != nullptr ? kQuickRewrites : kRewrites; }

// Rewrites the file with this version and waits until both flags hold its
// value, up to `attempts` times; nothing is recorded.
bool flip_unrecorded(const std::string &path, const CaseFiles &files, int version,
                     ReferenceMonitor &reference, int attempts) {
    reference.expect(&files, version);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        Clock::time_point ignored;
        if (!rewrite_in_place(path, files.versions[version], true, ignored)) return false;
        const auto deadline = Clock::now() + kSightingTimeout;
        while (Clock::now() < deadline) {
            if (load_flag(hal_log_mask, kFlippedRow) == version &&
                load_flag(reference_mask, kFlippedRow) == version) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return false;
}

// Reader and floor log the same lines for each version and module: the
// file holds each version in turn (flipped to it), while both monitors idle.
std::string check_lines(const std::string &path, const CaseFiles &files,
                        ReferenceMonitor &reference) {
    static int32_t scratch_mask[HAL_MOD_FILE_COUNT];
    std::string error;
    for (int version = 0; version < 2 && error.empty(); ++version) {
        if (!flip_unrecorded(path, files, version, reference, 3)) {
            return "the monitors did not see a change";
        }
        std::this_thread::sleep_for(kPauseBetweenRewrites);
        for (int m = 0; m < files.modules && error.empty(); ++m) {
            const std::vector<LoggedLine> reader = record_log_lines(
                [&] { parse_log_xml(kModules[m], scratch_mask, HAL_MOD_FILE_COUNT); });
            const std::vector<LoggedLine> floor = record_log_lines(
                [&] { config_exact_floor(path.c_str(), kModules[m], files.plans[version][m]); });
            std::string difference;
            if (!same_lines(reader, floor, difference)) {
                error = std::string("reader and exact floor differ for ") + kModules[m] + ": " +
                        difference;
            }
        }
    }
    use_counting_null_logger();
    set_log_level(LogLevel::host_default);
    return error;
}

// Measures one case; an error message, or "" on success.
std::string measure_case(const std::string &path, const CaseFiles &files,
                         std::unique_ptr<ReferenceMonitor> &monitor, FlagWatcher &client,
                         int &lost, Samples &s) {
    for (int rewrite = 0; rewrite < rewrites(); ++rewrite) {
        if (rewrite % kRewritesPerReferenceInstance == 0) {
            monitor.reset();
            monitor = std::make_unique<ReferenceMonitor>(path);
            if (!monitor->ready()) return "cannot watch the configuration";
        }
        ReferenceMonitor &reference = *monitor;
        const int32_t now = load_flag(hal_log_mask, kFlippedRow);
        // With truncation to the other version, then back without, each a
        // sample of its own.
        double library_ns[2] = {0, 0};
        double reference_ns[2] = {0, 0};
        bool seen_both = true;
        for (const bool truncate : {true, false}) {
            std::this_thread::sleep_for(kPauseBetweenRewrites);
            const int version = truncate ? (now == 0 ? 1 : 0) : now;
            const size_t lines_before = lines_reaching_logger();
            const size_t reference_failed_before = reference.failed_reads();
            const int library_before = client.library.count();
            const int reference_before = client.reference.count();
            reference.expect(&files, version);
            Clock::time_point written;
            if (!rewrite_in_place(path, files.versions[version], truncate, written)) {
                return "cannot rewrite the configuration";
            }
            Clock::time_point library_seen;
            Clock::time_point reference_seen;
            const bool seen = client.library.wait_beyond(library_before, library_seen) &&
                              client.reference.wait_beyond(reference_before, reference_seen);
            if (truncate) {
                // Every line that passes is a failed parse's error; a late
                // reload of this rewrite has ended by the pause's end, which
                // also parts it from the next rewrite.
                std::this_thread::sleep_for(kPauseBetweenRewrites);
                s.failed_parses += lines_reaching_logger() - lines_before;
                s.reference_failed_reads += reference.failed_reads() - reference_failed_before;
            }
            if (!seen) {
                // Each miss waits out the timeout: give up before the run drags on.
                if (++lost > kMostLostSightings) return "the client stopped seeing the changes";
                // Both flags back at the version before the next rewrite.
                if (!flip_unrecorded(path, files, now, reference, 3)) {
                    return "the monitors did not recover";
                }
                seen_both = false;
                break;
            }
            library_ns[truncate ? 0 : 1] = nanoseconds(library_seen - written);
            reference_ns[truncate ? 0 : 1] = nanoseconds(reference_seen - written);
        }
        if (!seen_both) continue;
        s.truncating.push_back(library_ns[0]);
        s.truncating_reference.push_back(reference_ns[0]);
        s.overwrite.push_back(library_ns[1]);
        s.overwrite_reference.push_back(reference_ns[1]);
    }
    return "";
}

void report_case(benchmark::State &state, const std::string &name, const Samples &s,
                 size_t file_bytes) {
    const struct {
        const char *series;
        const std::vector<double> *samples;
    } series_list[] = {{"truncating", &s.truncating},
                       {"truncating_reference", &s.truncating_reference},
                       {"overwrite", &s.overwrite},
                       {"overwrite_reference", &s.overwrite_reference}};
    for (const auto &series : series_list) {
        for (const auto &[stat, fraction] :
             {std::pair{"p50", 0.50}, std::pair{"p90", 0.90}, std::pair{"p99", 0.99}}) {
            state.counters[std::string(series.series) + "_" + stat + "_" + name] =
                percentile(*series.samples, fraction);
        }
    }
    state.counters["file_bytes_" + name] = static_cast<double>(file_bytes);
    const double rewrites_made =
        s.truncating.empty() ? 1 : static_cast<double>(s.truncating.size());
    state.counters["failed_parses_per_rewrite_" + name] =
        static_cast<double>(s.failed_parses) / rewrites_made;
    state.counters["reference_failed_reads_per_rewrite_" + name] =
        static_cast<double>(s.reference_failed_reads) / rewrites_made;
    write_samples(name, s);
}

std::string case_name(const ModuleCase &modules, const FileSize &size) {
    return std::string(modules.name) + "_" + size.name;
}

void reload_latency(benchmark::State &state) {
    static bool ran = false;
    if (ran) {
        state.SkipWithError("the monitor runs once per process");
        return;
    }
    ran = true;
    const std::string path = scratch_file("reload_config.xml");
    static CaseFiles first;
    if (!make_case(kFileSizes[0], kModuleCases[0], first) || !write_file(path, first.versions[0])) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    use_counting_null_logger();
    set_log_level(LogLevel::host_default);
    use_config_file(path);
    use_dictionary_file(scratch_file("no_dictionary.xml"));  // not read here
    static char hal[] = "hal";
    static char ryn[] = "ryn";
    register_for_dynamic_logging(hal);
    morvane_init();

    int lost = 0;
    for (auto _ : state) {
        FlagWatcher client;
        auto monitor = std::make_unique<ReferenceMonitor>(path);
        ReferenceMonitor &reference = *monitor;
        if (!reference.ready()) {
            state.SkipWithError("cannot watch the configuration");
            break;
        }
        // The monitor watches the file once it has published its wake pipe
        // and added the watch; rewrite until a first change is seen.
        if (!flip_unrecorded(path, first, 1, reference, 10)) {
            state.SkipWithError("the monitor never reloaded");
            break;
        }
        std::string error;
        for (const ModuleCase &modules : kModuleCases) {
            if (modules.count == 2) register_for_dynamic_logging(ryn);
            for (const FileSize &size : kFileSizes) {
                // Kept until the reference no longer follows it.
                static CaseFiles files[std::size(kModuleCases)][std::size(kFileSizes)];
                CaseFiles &current = files[&modules - kModuleCases][&size - kFileSizes];
                if (!make_case(size, modules, current)) {
                    error = "cannot write the configuration";
                    break;
                }
                // The file has this case's size, and each version is checked,
                // before the first sample.
                error = check_lines(path, current, *monitor);
                if (!error.empty()) break;
                Samples samples;
                error = measure_case(path, current, monitor, client, lost, samples);
                if (!error.empty()) break;
                report_case(state, case_name(modules, size), samples, current.versions[0].size());
            }
            if (!error.empty()) break;
        }
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    state.counters["lost"] = lost;
    morvane_deinit();
}

const bool registered = [] {
    benchmark::RegisterBenchmark("reload_latency", reload_latency)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    for (const ModuleCase &modules : kModuleCases) {
        for (const FileSize &size : kFileSizes) {
            const std::string name = case_name(modules, size);
            const std::string label = std::string("reload, ") +
                                      (modules.count == 1 ? "1 module, " : "2 modules, ") +
                                      size.name + ", ";
            auto counter = [&](const std::string &series, const char *stat) {
                return Quantity{"reload_latency", series + "_" + stat + "_" + name};
            };
            for (const auto &[series, how] :
                 {std::pair{"truncating", "O_TRUNC"}, std::pair{"overwrite", "no truncation"}}) {
                const std::string reference = std::string(series) + "_reference";
                add_summary_row({kReloadRows, label + how + ", reference p50",
                                 counter(reference, "p50"), {}, Compare::none, Unit::nanoseconds,
                                 kNoGoal});
                for (const auto &[stat, goal] : {std::pair{"p50", 1.05}, std::pair{"p90", kNoGoal},
                                                 std::pair{"p99", 1.5}}) {
                    add_summary_row({kReloadRows,
                                     label + how + ", " + stat + " / reference " + stat,
                                     counter(series, stat), counter(reference, stat),
                                     Compare::ratio, Unit::nanoseconds, goal});
                }
            }
            add_summary_row({kReloadRows, label + "O_TRUNC, failed reads per rewrite / reference",
                             {"reload_latency", "failed_parses_per_rewrite_" + name},
                             {"reload_latency", "reference_failed_reads_per_rewrite_" + name},
                             Compare::difference, Unit::count, kNoGoal});
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
