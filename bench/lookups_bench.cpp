// SPDX-License-Identifier: Apache-2.0
// The lookups on a full dictionary of 128 keys and 128 tags, each beside the
// one log call that its line costs: the same format and arguments sent to
// the same null logger, every line formatted. The difference is what the
// lookup itself adds (its walk, its two value texts, its set questions). A
// miss writes no line; it is shown beside the hit's line all the same.
// kv_dump is shown beside its own lines sent again through %s.
//
// The last-key hit is also taken with cold caches: before each call, of the
// lookup and of its log call alike, the benchmark writes over a buffer four
// times the size of the last-level cache, and only the call itself is timed.
#include <android/log.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "morvane.h"
#include "support/bench_files.h"
#include "support/dictionary_files.h"
#include "support/log_sinks.h"
#include "support/side_by_side.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

constexpr const char kTag[] = "kv_xml_parser";
constexpr int kLastKey = kFullDictionary.keys - 1;
constexpr int kLastValue = kFullDictionary.values_per_key - 1;  // odd: both questions
constexpr int kLastTag = kFullDictionary.tags - 1;
constexpr uint32_t kUnknownId = 0x0BAD0000u;
constexpr int kBatch = 64;

// Reads the full dictionary into a fresh record; other benchmarks may have
// published another one meanwhile.
bool dictionary_loaded() {
    static const std::string path = [] {
        const std::string written = scratch_file("dictionary_lookups.xml");
        return write_dictionary(written, kFullDictionary) ? written : std::string();
    }();
    if (path.empty()) return false;
    use_dictionary_file(path);
    use_null_logger();
    return parse_kv_xml() == 0;
}

void key_line(const std::string &key, const std::string &value) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "metadata_print:    key[%s] value[%s]",
                        key.c_str(), value.c_str());
}

void tag_line(const std::string &tag) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "graph_open:                        tag %s",
                        tag.c_str());
}

struct LookupCase {
    const char *name;
    const char *label;
    std::function<void()> lookup;
    std::function<void()> one_log_call;
    double goal_ns;  // beyond the log call
};

const std::vector<LookupCase> &lookup_cases() {
    static const std::string first_key = key_name(0);
    static const std::string first_value = value_name(0, 0);
    static const std::string last_key = key_name(kLastKey);
    static const std::string last_value = value_name(kLastKey, kLastValue);
    static const std::string last_tag = tag_name(kLastTag);
    static const std::vector<LookupCase> cases = {
        {"gkv2str_hit_first", "gkv2str hit, first key", [] { gkv2str(key_id(0), 0); },
         [] { key_line(first_key, first_value); }, 200},
        {"gkv2str_hit_last", "gkv2str hit, last key, second question",
         [] { gkv2str(key_id(kLastKey), kLastValue); }, [] { key_line(last_key, last_value); },
         50},
        {"gkv2str_miss", "gkv2str miss (unknown key)", [] { gkv2str(kUnknownId, 0); },
         [] { key_line(first_key, first_value); }, kNoGoal},
        {"mod2str_hit", "mod2str hit, last tag", [] { mod2str(tag_id(kLastTag)); },
         [] { tag_line(last_tag); }, kNoGoal},
        {"mod2str_miss", "mod2str miss", [] { mod2str(kUnknownId); },
         [] { tag_line(last_tag); }, kNoGoal},
    };
    return cases;
}

// Loads the dictionary and sets up the log, every line formatted; false
// (the benchmark ended) when the dictionary cannot be read.
bool ready_for_lookups(benchmark::State &state) {
    if (!dictionary_loaded()) {
        state.SkipWithError("the dictionary cannot be read");
        return false;
    }
    use_null_logger();
    set_log_level(LogLevel::verbose);
    return true;
}

void lookup_beside_log_call(benchmark::State &state, const LookupCase *c) {
    if (!ready_for_lookups(state)) return;
    run_side_by_side(
        state, [c] { c->lookup(); return true; }, [c] { c->one_log_call(); return true; },
        kBatch);
}

// Larger than the caches, so that writing over it pushes out the record,
// the sets and the log path's data.
constexpr size_t kEvictionBytes = 64u << 20;
constexpr int kColdCalls = 100;  // of each side, per repetition

void evict_caches() {
    static std::vector<char> buffer(kEvictionBytes);
    for (size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<char>(buffer[i] + 1);
    benchmark::ClobberMemory();
}

// One call with cold caches; its time in nanoseconds.
template <typename Call>
double cold_call_ns(Call call) {
    using Clock = std::chrono::steady_clock;
    evict_caches();
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void lookup_beside_log_call_cold(benchmark::State &state, const LookupCase *c) {
    if (!ready_for_lookups(state)) return;
    std::vector<double> measured_ns;
    std::vector<double> floor_ns;
    bool lookup_first = true;
    for (auto _ : state) {
        double seconds = 0;
        for (const bool lookup_turn : {lookup_first, !lookup_first}) {
            const double ns = lookup_turn ? cold_call_ns(c->lookup) : cold_call_ns(c->one_log_call);
            (lookup_turn ? measured_ns : floor_ns).push_back(ns);
            seconds += ns * 1e-9;
        }
        state.SetIterationTime(seconds);
        lookup_first = !lookup_first;
    }
    state.counters["measured_ns"] = median_of(measured_ns);
    state.counters["floor_ns"] = median_of(floor_ns);
}

void dump_beside_its_lines(benchmark::State &state) {
    if (!ready_for_lookups(state)) return;
    // Recording leaves the null logger in place, at verbose.
    static const std::vector<LoggedLine> lines = record_log_lines([] { kv_dump(); });
    run_side_by_side(
        state, [] { kv_dump(); return true; }, [] { replay_log_lines(lines); return true; });
    state.counters["log_calls"] = static_cast<double>(lines.size());
}

const bool registered = [] {
    for (const LookupCase &c : lookup_cases()) {
        const std::string name = std::string("lookup/") + c.name;
        benchmark::RegisterBenchmark(name.c_str(), lookup_beside_log_call, &c)->UseManualTime();
        add_summary_row({kLookupRows, std::string(c.label) + " - one log call",
                         {name, "measured_ns"}, {name, "floor_ns"}, Compare::difference,
                         Unit::nanoseconds, c.goal_ns});
    }
    const LookupCase &last = lookup_cases()[1];
    // A fixed count: each call costs an eviction of milliseconds, while the
    // timed part is a microsecond.
    benchmark::RegisterBenchmark("lookup/gkv2str_hit_last_cold", lookup_beside_log_call_cold,
                                 &last)
        ->UseManualTime()
        ->Iterations(kColdCalls);
    add_summary_row({kLookupRows, std::string(last.label) + ", cold caches - log call",
                     {"lookup/gkv2str_hit_last_cold", "measured_ns"},
                     {"lookup/gkv2str_hit_last_cold", "floor_ns"}, Compare::difference,
                     Unit::nanoseconds, kNoGoal});
    benchmark::RegisterBenchmark("lookup/kv_dump", dump_beside_its_lines)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    add_summary_row({kLookupRows, "kv_dump, full dictionary / its lines via %s",
                     {"lookup/kv_dump", "measured_ns"}, {"lookup/kv_dump", "floor_ns"},
                     Compare::ratio, Unit::nanoseconds, kNoGoal});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
