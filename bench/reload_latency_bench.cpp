// Reload latency: how long after a rewrite of the configuration file a client
// sees the flag that the rewrite changed, beside the limit that the reload
// cannot beat.
//
// The library runs as in the service: "hal" registered, morvane_init, the
// monitor watching the configuration file (pointed at a scratch file through
// the path seam); later "ryn" is registered too, and every reload then reads
// the file once per module. A writer rewrites the file in place (open with
// O_TRUNC, one write, close) so that one flag flips; a client thread spinning
// on that flag notes the moment it sees the change. The flipped file is set
// only by the document's last element, a module of the last registered
// module, so the change becomes visible at the end of the reload's last
// parse. The latency is taken from the start of the write that carries the
// change to the client's sighting; the same from the start of the open,
// which includes the filesystem's truncation, is reported beside it.
//
// The truncation is itself a modification: its event can start a reload of
// the empty file before the write's event is read, and such a reload fails
// (counted here by the error line it logs, the only line that passes the
// host default). So each rewrite is followed, after a pause, by a second one
// without truncation (the same bytes written over a file of the same
// length: the two versions are padded to one length with trailing white
// space), which causes exactly one event and one reload.
//
// The limit is measured in the same loop, for every rewrite: the inotify
// wake-up alone (a thread of this program blocked in poll on its own watch
// of a second file, which is rewritten with the same bytes without
// truncation, so that only the write's event wakes it: from the start of the
// write to the thread's return from poll), plus one parse_log_xml of the
// configuration file per registered module, into a scratch flag array. The
// limit of a rewrite is the sum of the three (two) figures; the reload
// percentiles are reported as ratios to the limit's median.
//
// The writer waits for each sighting, then pauses a few milliseconds so that
// the next rewrite meets an idle monitor, as separate edits of the file
// would. With MORVANE_BENCH_SAMPLES_DIR set, every sample is written there
// (reload_<modules>_<size>.dat) for the plot that scripts/bench.sh draws.
//
// The monitor can run once per process, so every case is measured in one
// benchmark, which stops the library at its end.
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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_control/handles.h"
#include "log_mask/mod_file_table.h"
#include "morvane.h"
#include "support/bench_files.h"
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

// When a rewrite's steps began and ended.
struct RewriteTimes {
    Clock::time_point opened;   // open called
    Clock::time_point written;  // write called
    Clock::time_point wrote;    // write returned
};

// Rewrites the file with one write, keeping its inode (and so the monitor's
// watch), truncating it first or writing over it. False on a failure.
bool rewrite_in_place(const std::string &path, const std::string &content, bool truncate,
                      RewriteTimes &times) {
    times.opened = Clock::now();
    UniqueFd fd(open(path.c_str(), truncate ? O_WRONLY | O_TRUNC : O_WRONLY));
    if (!fd) return false;
    times.written = Clock::now();
    const bool complete =
        write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    times.wrote = Clock::now();
    return complete;
}

// The two versions of a document of about this size, whose last element, a
// module of the last registered module, sets the flipped flag on and off.
bool make_versions(const FileSize &size, const ModuleCase &modules, std::string (&versions)[2]) {
    const std::string path = scratch_file(std::string("reload_version_") + size.name + ".xml");
    for (int on = 0; on < 2; ++on) {
        const LastElement last{kModules[modules.count - 1], kFlippedRow, on == 1};
        if (!write_per_file_config(path, size.bytes - 160, &last)) return false;
        versions[on] = read_whole_file(path);
    }
    // One length for both, so that either can be written over the other.
    const size_t length = std::max(versions[0].size(), versions[1].size());
    for (std::string &version : versions) version.resize(length, '\n');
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

// The client: spins on the flag and notes each change it sees.
class FlagWatcher {
  public:
    FlagWatcher() : thread_([this] { watch(); }) {}
    ~FlagWatcher() {
        stop_.store(true);
        thread_.join();
    }

    Sightings sightings;

  private:
    void watch() {
        int32_t last = load_flag(hal_log_mask, kFlippedRow);
        while (!stop_.load(std::memory_order_relaxed)) {
            const int32_t now = load_flag(hal_log_mask, kFlippedRow);
            if (now == last) continue;
            last = now;
            sightings.note(Clock::now());
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The inotify wake-up alone: a thread blocked in poll on a watch of its own
// file, as the monitor blocks on its own, noting when poll returns.
class WakeProbe {
  public:
    explicit WakeProbe(std::string path) : path_(std::move(path)) {
        int ends[2];
        if (pipe(ends) != 0) return;
        stop_read_.reset(ends[0]);
        stop_write_.reset(ends[1]);
        inotify_.reset(inotify_init());
        if (!inotify_ || inotify_add_watch(inotify_.get(), path_.c_str(), IN_MODIFY) < 0) return;
        thread_ = std::thread([this] { wait_for_events(); });
    }
    ~WakeProbe() {
        if (thread_.joinable()) {
            const char byte = 'x';
            if (write(stop_write_.get(), &byte, 1) == 1) thread_.join();
            else thread_.detach();
        }
    }

    bool ready() const { return thread_.joinable(); }

    // Writes the content over the file, without truncation, and gives the
    // time from the start of the write to the probe's wake-up.
    bool time_wake(const std::string &content, double &ns) {
        const int before = woken_.count();
        UniqueFd fd(open(path_.c_str(), O_WRONLY));
        if (!fd) return false;
        const Clock::time_point written = Clock::now();
        if (write(fd.get(), content.data(), content.size()) !=
            static_cast<ssize_t>(content.size())) {
            return false;
        }
        Clock::time_point woken;
        if (!woken_.wait_beyond(before, woken)) return false;
        ns = nanoseconds(woken - written);
        return true;
    }

  private:
    void wait_for_events() {
        pollfd entries[2] = {{inotify_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        char events[4096];
        for (;;) {
            if (poll(entries, 2, -1) < 0) continue;  // EINTR
            const Clock::time_point at = Clock::now();
            if ((entries[1].revents & POLLIN) != 0) return;
            if ((entries[0].revents & POLLIN) != 0 &&
                read(inotify_.get(), events, sizeof events) > 0) {
                woken_.note(at);
            }
        }
    }

    std::string path_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    UniqueFd inotify_;
    Sightings woken_;
    std::thread thread_;
};

// One parse of the configuration file per registered module, as a reload
// makes them, into a scratch flag array; the sum of their times.
bool time_parses(int modules, double &ns) {
    static int32_t scratch_mask[HAL_MOD_FILE_COUNT];
    const Clock::time_point start = Clock::now();
    for (int m = 0; m < modules; ++m) {
        if (parse_log_xml(kModules[m], scratch_mask, HAL_MOD_FILE_COUNT) != 0) return false;
    }
    ns = nanoseconds(Clock::now() - start);
    return true;
}

double percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const double last = static_cast<double>(sorted.size() - 1);
    const size_t rank = static_cast<size_t>(fraction * last + 0.5);
    return sorted[rank];
}

// Every sample of one case, by rewrite.
struct Samples {
    std::vector<double> from_write;
    std::vector<double> from_open;
    std::vector<double> overwrite;  // from the write, no truncation
    std::vector<double> write_call;      // the write call itself, after truncation
    std::vector<double> overwrite_call;  // the same, without truncation
    size_t failed_parses = 0;       // of a truncated file, during the rewrites with truncation
    std::vector<double> wake;
    std::vector<double> parses;
    std::vector<double> limit;  // wake + parses of the same rewrite
};

// Writes the samples, each series sorted, one row per rank: the fraction
// below it, then in µs the reload from the write (with truncation, then
// without), the limit, the wake-up and the parses.
void write_samples(const std::string &name, const Samples &s) {
    const char *dir = getenv("MORVANE_BENCH_SAMPLES_DIR");
    if (dir == nullptr || *dir == '\0') return;
    const std::string path = std::string(dir) + "/reload_" + name + ".dat";
    UniqueFile out(fopen(path.c_str(), "w"));
    if (!out) return;
    std::vector<double> series[] = {s.from_write, s.overwrite, s.limit, s.wake, s.parses};
    for (auto &one : series) std::sort(one.begin(), one.end());
    fprintf(out.get(), "# fraction reload_us overwrite_us limit_us wake_us parses_us\n");
    const size_t n = s.from_write.size();
    for (size_t i = 0; i < n; ++i) {
        fprintf(out.get(), "%.4f", static_cast<double>(i + 1) / static_cast<double>(n));
        for (const auto &one : series) fprintf(out.get(), " %.2f", one[i] / 1e3);
        fprintf(out.get(), "\n");
    }
}

int rewrites() { return getenv("MORVANE_BENCH_QUICK") != nullptr ? kQuickRewrites : kRewrites; }

// Rewrites the file with the version that flips the flag and waits for the
// client to see it, up to `attempts` times; nothing is recorded.
bool flip_unrecorded(const std::string &path, const std::string (&versions)[2],
                     FlagWatcher &client, int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        RewriteTimes ignored;
        Clock::time_point seen;
        const int before = client.sightings.count();
        const int32_t now = load_flag(hal_log_mask, kFlippedRow);
        if (!rewrite_in_place(path, versions[now == 0 ? 1 : 0], true, ignored)) return false;
        if (client.sightings.wait_beyond(before, seen)) return true;
    }
    return false;
}

// Measures one case; an error message, or "" on success.
std::string measure_case(const std::string &path, const std::string (&versions)[2],
                         int modules, FlagWatcher &client, WakeProbe &probe, int &lost,
                         Samples &s) {
    for (int rewrite = 0; rewrite < rewrites(); ++rewrite) {
        std::this_thread::sleep_for(kPauseBetweenRewrites);
        const int32_t now = load_flag(hal_log_mask, kFlippedRow);
        const std::string &next = versions[now == 0 ? 1 : 0];
        // The limit first, on the file as it stands, while the monitor is idle.
        double wake_ns = 0;
        double parses_ns = 0;
        if (!time_parses(modules, parses_ns)) return "a parse of the configuration failed";
        if (!probe.time_wake(next, wake_ns)) return "the wake-up probe was not woken";
        // With truncation, then without, each a sample of its own.
        double from_write[2] = {0, 0};
        double write_call[2] = {0, 0};
        double from_open = 0;
        for (const bool truncate : {true, false}) {
            const std::string &version = truncate ? next : versions[now == 0 ? 0 : 1];
            const size_t lines_before = lines_reaching_logger();
            const int before = client.sightings.count();
            RewriteTimes times;
            if (!rewrite_in_place(path, version, truncate, times)) {
                return "cannot rewrite the configuration";
            }
            Clock::time_point seen_at;
            const bool seen = client.sightings.wait_beyond(before, seen_at);
            if (truncate) {
                // Every line that passes is a failed parse's error; a late
                // reload of this rewrite has ended by the pause's end, which
                // also parts it from the next rewrite.
                std::this_thread::sleep_for(kPauseBetweenRewrites);
                s.failed_parses += lines_reaching_logger() - lines_before;
            }
            if (!seen) {
                // Each miss waits out the timeout: give up before the run drags on.
                if (++lost > kMostLostSightings) return "the client stopped seeing the changes";
                from_write[0] = -1;
                break;
            }
            from_write[truncate ? 0 : 1] = nanoseconds(seen_at - times.written);
            write_call[truncate ? 0 : 1] = nanoseconds(times.wrote - times.written);
            if (truncate) from_open = nanoseconds(seen_at - times.opened);
        }
        if (from_write[0] < 0) continue;
        s.from_write.push_back(from_write[0]);
        s.overwrite.push_back(from_write[1]);
        s.write_call.push_back(write_call[0]);
        s.overwrite_call.push_back(write_call[1]);
        s.from_open.push_back(from_open);
        s.wake.push_back(wake_ns);
        s.parses.push_back(parses_ns);
        s.limit.push_back(wake_ns + parses_ns);
    }
    return "";
}

void report_case(benchmark::State &state, const std::string &name, const Samples &s,
                 size_t file_bytes) {
    const struct {
        const char *series;
        const std::vector<double> *samples;
    } series_list[] = {{"reload", &s.from_write}, {"overwrite", &s.overwrite},
                       {"write_call", &s.write_call}, {"overwrite_call", &s.overwrite_call},
                       {"open", &s.from_open},    {"wake", &s.wake},
                       {"parses", &s.parses},     {"limit", &s.limit}};
    for (const auto &series : series_list) {
        for (const auto &[stat, fraction] :
             {std::pair{"p50", 0.50}, std::pair{"p90", 0.90}, std::pair{"p99", 0.99}}) {
            state.counters[std::string(series.series) + "_" + stat + "_" + name] =
                percentile(*series.samples, fraction);
        }
    }
    state.counters["file_bytes_" + name] = static_cast<double>(file_bytes);
    state.counters["failed_parses_per_rewrite_" + name] =
        s.from_write.empty() ? 0
                             : static_cast<double>(s.failed_parses) /
                                   static_cast<double>(s.from_write.size());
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
    const std::string probe_path = scratch_file("reload_probe.xml");
    std::string first[2];
    if (!make_versions(kFileSizes[0], kModuleCases[0], first) || !write_file(path, first[0]) ||
        !write_file(probe_path, first[0])) {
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
        WakeProbe probe(probe_path);
        if (!probe.ready()) {
            state.SkipWithError("cannot watch the probe file");
            break;
        }
        // The monitor watches the file once it has published its wake pipe
        // and added the watch; rewrite until a first change is seen.
        if (!flip_unrecorded(path, first, client, 10)) {
            state.SkipWithError("the monitor never reloaded");
            break;
        }
        std::string error;
        for (const ModuleCase &modules : kModuleCases) {
            if (modules.count == 2) register_for_dynamic_logging(ryn);
            for (const FileSize &size : kFileSizes) {
                std::string versions[2];
                if (!make_versions(size, modules, versions)) {
                    error = "cannot write the configuration";
                    break;
                }
                // The file then has this case's size before the first sample.
                if (!flip_unrecorded(path, versions, client, 1)) {
                    error = "the client did not see a change";
                    break;
                }
                Samples samples;
                error = measure_case(path, versions, modules.count, client, probe, lost, samples);
                if (!error.empty()) break;
                report_case(state, case_name(modules, size), samples, versions[0].size());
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
            const std::string label =
                std::string("reload, ") + (modules.count == 1 ? "1 module, " : "2 modules, ") +
                size.name + ", ";
            auto counter = [&](const char *series, const char *stat) {
                return Quantity{"reload_latency", std::string(series) + "_" + stat + "_" + name};
            };
            add_summary_row({kReloadRows, label + "limit: wake-up + parse(s), p50",
                             counter("limit", "p50"), {}, Compare::none, Unit::nanoseconds,
                             kNoGoal});
            add_summary_row({kReloadRows, label + "  inotify wake-up alone, p50",
                             counter("wake", "p50"), {}, Compare::none, Unit::nanoseconds,
                             kNoGoal});
            add_summary_row({kReloadRows, label + "  parse per module, summed, p50",
                             counter("parses", "p50"), {}, Compare::none, Unit::nanoseconds,
                             kNoGoal});
            for (const auto &[stat, goal] :
                 {std::pair{"p50", 1.2}, std::pair{"p90", kNoGoal}, std::pair{"p99", kNoGoal}}) {
                add_summary_row({kReloadRows, label + "write to seen, " + stat + " / limit",
                                 counter("reload", stat), counter("limit", "p50"), Compare::ratio,
                                 Unit::nanoseconds, goal});
            }
            add_summary_row({kReloadRows, label + "no truncation, p50 / limit",
                             counter("overwrite", "p50"), counter("limit", "p50"),
                             Compare::ratio, Unit::nanoseconds, kNoGoal});
            add_summary_row({kReloadRows, label + "write call, p50, O_TRUNC / none",
                             counter("write_call", "p50"), counter("overwrite_call", "p50"),
                             Compare::ratio, Unit::nanoseconds, kNoGoal});
            add_summary_row({kReloadRows, label + "open+truncate to visible, p50",
                             counter("open", "p50"), {}, Compare::none, Unit::nanoseconds,
                             kNoGoal});
            add_summary_row({kReloadRows, label + "failed parses per rewrite",
                             {"reload_latency", "failed_parses_per_rewrite_" + name}, {},
                             Compare::none, Unit::count, kNoGoal});
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
