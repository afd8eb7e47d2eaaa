// Reload latency: how long after a rewrite of the configuration file a client
// sees the flag that the rewrite changed.
//
// The library runs as in the service: "hal" registered, morvane_init, the
// monitor watching the configuration file (pointed at a scratch file through
// the path seam). A writer rewrites the file in place (open with O_TRUNC,
// one write, close) so that one flag flips; a client thread spinning on that
// flag notes the moment it sees the change. The flipped file is the last
// element of the document, so every reload has to read the whole file to set
// it. Over 1000 rewrites, for a 2 KiB and a 64 KiB file, the latency is
// taken from the start of the write that carries the change to the client's
// sighting; the same from the start of the open, which includes the
// filesystem's truncation (slow and irregular on an ext4 disk), is reported
// beside it. The writer waits for each
// sighting, then pauses a few milliseconds so that the next rewrite meets an
// idle monitor, as separate edits of the file would.
//
// The monitor can run once per process, so both sizes are measured in one
// benchmark, which stops the library at its end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
constexpr auto kSightingTimeout = std::chrono::seconds(2);
constexpr auto kPauseBetweenRewrites = std::chrono::milliseconds(3);
constexpr int kMostLostSightings = 10;
// A "ryn" file switched from a "hal" module: no other element of the
// generated document names it for "hal", so only the last element moves it.
constexpr int kFlippedRow = HAL_MOD_FILE_COUNT - 1;

struct FileSize {
    const char *name;
    size_t bytes;
};
constexpr FileSize kFileSizes[] = {{"2KiB", 2 * 1024}, {"64KiB", 64 * 1024}};

// Truncates and rewrites the file with one write, keeping its inode (and so
// the monitor's watch), and notes when the open and when the write began.
// False on a failure.
bool rewrite_in_place(const std::string &path, const std::string &content,
                      Clock::time_point &opened, Clock::time_point &written) {
    opened = Clock::now();
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC));
    if (!fd) return false;
    written = Clock::now();
    return write(fd.get(), content.data(), content.size()) ==
           static_cast<ssize_t>(content.size());
}

// The two versions of a document of about this size: the flipped flag on and off.
bool make_versions(const FileSize &size, std::string (&versions)[2]) {
    const std::string path = scratch_file(std::string("reload_version_") + size.name + ".xml");
    for (int on = 0; on < 2; ++on) {
        if (!write_per_file_config(path, size.bytes - 160, halModFiles[kFlippedRow].file_name,
                                   on == 1)) {
            return false;
        }
        versions[on] = read_whole_file(path);
    }
    return true;
}

// The client: spins on the flag and reports each change it sees.
class FlagWatcher {
  public:
    FlagWatcher() : thread_([this] { watch(); }) {}
    ~FlagWatcher() {
        stop_.store(true);
        thread_.join();
    }

    int seen() const { return seen_.load(std::memory_order_acquire); }

    // Waits until more than `before` changes were seen; the time of the
    // latest sighting, or nothing on timeout.
    bool wait_beyond(int before, Clock::time_point &seen_at) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kSightingTimeout, [&] { return seen() > before; })) {
            return false;
        }
        seen_at = seen_at_;
        return true;
    }

  private:
    void watch() {
        int32_t last = load_flag(hal_log_mask, kFlippedRow);
        while (!stop_.load(std::memory_order_relaxed)) {
            const int32_t now = load_flag(hal_log_mask, kFlippedRow);
            if (now == last) continue;
            const Clock::time_point at = Clock::now();
            last = now;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_at_ = at;
                seen_.fetch_add(1, std::memory_order_release);
            }
            changed_.notify_one();
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point seen_at_;
    std::thread thread_;
};

double percentile(std::vector<double> sorted, double fraction) {
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const double last = static_cast<double>(sorted.size() - 1);
    const size_t rank = static_cast<size_t>(fraction * last + 0.5);
    return sorted[rank];
}

void reload_latency(benchmark::State &state) {
    static bool ran = false;
    if (ran) {
        state.SkipWithError("the monitor runs once per process");
        return;
    }
    ran = true;
    std::string versions[std::size(kFileSizes)][2];
    for (size_t i = 0; i < std::size(kFileSizes); ++i) {
        if (!make_versions(kFileSizes[i], versions[i])) {
            state.SkipWithError("cannot write the configuration");
            return;
        }
    }
    const std::string path = scratch_file("reload_config.xml");
    if (!write_file(path, versions[0][0])) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    use_null_logger();
    set_log_level(LogLevel::host_default);
    use_config_file(path);
    use_dictionary_file(scratch_file("no_dictionary.xml"));  // not read here
    static char hal[] = "hal";
    register_for_dynamic_logging(hal);
    morvane_init();

    int lost = 0;
    for (auto _ : state) {
        FlagWatcher client;
        // The monitor watches the file once it has published its wake pipe
        // and added the watch; rewrite until a first change is seen.
        Clock::time_point ignored;
        bool primed = false;
        for (int attempt = 0; attempt < 10 && !primed; ++attempt) {
            const int before = client.seen();
            const int32_t now = load_flag(hal_log_mask, kFlippedRow);
            if (!rewrite_in_place(path, versions[0][now == 0 ? 1 : 0], ignored, ignored)) break;
            primed = client.wait_beyond(before, ignored);
        }
        if (!primed) {
            state.SkipWithError("the monitor never reloaded");
            break;
        }
        bool failed = false;
        for (size_t size = 0; size < std::size(kFileSizes) && !failed; ++size) {
            std::vector<double> from_write_ns;
            std::vector<double> from_open_ns;
            for (int rewrite = 0; rewrite < kRewrites && !failed; ++rewrite) {
                std::this_thread::sleep_for(kPauseBetweenRewrites);
                const int before = client.seen();
                const int32_t now = load_flag(hal_log_mask, kFlippedRow);
                const std::string &next = versions[size][now == 0 ? 1 : 0];
                Clock::time_point opened;
                Clock::time_point written;
                if (!rewrite_in_place(path, next, opened, written)) {
                    state.SkipWithError("cannot rewrite the configuration");
                    failed = true;
                    break;
                }
                Clock::time_point seen_at;
                if (!client.wait_beyond(before, seen_at)) {
                    // Each miss waits out the timeout: give up before the run drags on.
                    if (++lost > kMostLostSightings) {
                        state.SkipWithError("the client stopped seeing the changes");
                        failed = true;
                    }
                    continue;
                }
                from_write_ns.push_back(
                    std::chrono::duration<double, std::nano>(seen_at - written).count());
                from_open_ns.push_back(
                    std::chrono::duration<double, std::nano>(seen_at - opened).count());
            }
            const std::string name = kFileSizes[size].name;
            for (const auto &[series, samples] :
                 {std::pair{"write", &from_write_ns}, std::pair{"open", &from_open_ns}}) {
                const std::string suffix = std::string("_ns_") + name + "_from_" + series;
                state.counters["p50" + suffix] = percentile(*samples, 0.50);
                state.counters["p90" + suffix] = percentile(*samples, 0.90);
                state.counters["p99" + suffix] = percentile(*samples, 0.99);
                state.counters["max" + suffix] = percentile(*samples, 1.0);
            }
            state.counters["file_bytes_" + name] = static_cast<double>(versions[size][0].size());
        }
    }
    state.counters["lost"] = lost;
    morvane_deinit();
}

const bool registered = [] {
    benchmark::RegisterBenchmark("reload_latency", reload_latency)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
    for (const FileSize &size : kFileSizes) {
        const struct {
            const char *series;
            const char *label;
            bool has_goal;
        } series_list[] = {{"write", "write", true}, {"open", "open+truncate", false}};
        for (const auto &series : series_list) {
            const struct {
                const char *percentile;
                double goal_ns;
            } rows[] = {{"p50", 200e3}, {"p90", kNoGoal}, {"p99", 2e6}};
            for (const auto &row : rows) {
                add_summary_row({kReloadRows,
                                 std::string("reload, ") + series.label + " to visible, " +
                                     size.name + ", " + row.percentile,
                                 {"reload_latency", std::string(row.percentile) + "_ns_" +
                                                        size.name + "_from_" + series.series},
                                 {},
                                 Compare::none,
                                 Unit::nanoseconds,
                                 series.has_goal ? row.goal_ns : kNoGoal});
            }
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
