// SPDX-License-Identifier: Apache-2.0
// Heap in use at the peak of a configuration read and of a dictionary read,
// for files of 1 KiB, 1 MiB and 100 MiB. The readers stream their files, so
// the peak must not grow with the file: the configuration reader holds a
// parser, its 1024-byte piece and a small context; the dictionary reader adds
// its record and the sets it fills, which it keeps. The larger dictionaries
// are the full one (128 keys, 128 tags) padded with a PLATFORMS section that
// the reader passes over, so their sets are the same. These files hold
// elements and text only; what one long comment, attribute value or
// processing instruction costs is measured in token_memory_bench.cpp.
//
// Each figure is the peak of the bytes in use during one read, less the bytes
// in use just before it; "retained" is what is still in use afterwards. The
// floor is expat alone streaming the same file the same way, so the
// difference is what the reader itself holds.
#include <benchmark/benchmark.h>

#include <string>

#include "memory/counting_allocator.h"
#include "morvane.h"
#include "support/bench_files.h"
#include "support/dictionary_files.h"
#include "support/floors.h"
#include "support/log_sinks.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

struct FileSize {
    const char *name;
    size_t bytes;
};

constexpr FileSize kFileSizes[] = {
    {"1KiB", 1024},
    {"1MiB", 1024 * 1024},
    {"100MiB", 100 * 1024 * 1024},
};

// Measures the heap during read(), which returns false on failure.
template <typename Read>
void measure_heap(benchmark::State &state, size_t file_bytes, Read read) {
    size_t peak = 0;
    size_t retained = 0;
    for (auto _ : state) {
        const size_t before = counted_heap_in_use();
        reset_counted_heap_peak();
        if (!read()) {
            state.SkipWithError("the read failed");
            return;
        }
        peak = counted_heap_peak() - before;
        retained = counted_heap_in_use() - before;
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["retained_bytes"] = static_cast<double>(retained);
    state.counters["file_bytes"] = static_cast<double>(file_bytes);
}

// The configuration file of this size, written once.
const std::string &config_of_size(const FileSize &size) {
    static std::string paths[std::size(kFileSizes)];
    std::string &path = paths[&size - kFileSizes];
    if (path.empty()) {
        path = scratch_file(std::string("memory_config_") + size.name + ".xml");
        if (!write_per_file_config(path, size.bytes)) path = "/nonexistent";
    }
    return path;
}

void config_read_heap(benchmark::State &state, const FileSize *size) {
    const std::string &path = config_of_size(*size);
    // Every line formatted; the path seam and liblog set up before counting.
    use_null_logger();
    set_log_level(LogLevel::verbose);
    use_config_file(path);
    measure_heap(state, file_size(path), [] {
        return parse_log_xml("hal", hal_log_mask, HAL_MOD_FILE_COUNT) == 0;
    });
}

void expat_floor_heap(benchmark::State &state, const FileSize *size) {
    const std::string &path = config_of_size(*size);
    measure_heap(state, file_size(path),
                 [&path] { return expat_read_with_empty_handlers(path.c_str()); });
}

// A dictionary of about 1 KiB, and the full one padded to the larger sizes.
constexpr DictionaryShape kSmallDictionary{2, 3, 2, 2, 2, 2};

const std::string &dictionary_of_size(const FileSize &size) {
    static std::string paths[std::size(kFileSizes)];
    std::string &path = paths[&size - kFileSizes];
    if (path.empty()) {
        path = scratch_file(std::string("memory_dictionary_") + size.name + ".xml");
        const bool written = size.bytes <= 1024
                                 ? write_dictionary(path, kSmallDictionary)
                                 : write_dictionary(path, kFullDictionary, size.bytes);
        if (!written) path = "/nonexistent";
    }
    return path;
}

void dictionary_read_heap(benchmark::State &state, const FileSize *size) {
    const std::string &path = dictionary_of_size(*size);
    use_null_logger();
    set_log_level(LogLevel::verbose);
    use_dictionary_file(path);
    measure_heap(state, file_size(path), [] { return parse_kv_xml() == 0; });
}

void dictionary_expat_floor_heap(benchmark::State &state, const FileSize *size) {
    const std::string &path = dictionary_of_size(*size);
    measure_heap(state, file_size(path),
                 [&path] { return expat_read_with_empty_handlers(path.c_str()); });
}

std::string heap_name(const char *reader, const FileSize &size) {
    return std::string("memory/") + reader + "/" + size.name;
}

const bool registered = [] {
    for (const FileSize &size : kFileSizes) {
        const std::string reader = heap_name("config_read", size);
        const std::string floor = heap_name("config_expat_floor", size);
        benchmark::RegisterBenchmark(reader.c_str(), config_read_heap, &size)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(floor.c_str(), expat_floor_heap, &size)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
        add_summary_row({kMemoryRows, std::string("config read peak heap, ") + size.name,
                         {reader, "peak_bytes"}, {floor, "peak_bytes"}, Compare::difference,
                         Unit::bytes, kNoGoal});
    }
    const std::string largest = heap_name("config_read", kFileSizes[2]);
    add_summary_row({kMemoryRows, "config read peak heap, 100MiB / 1MiB",
                     {largest, "peak_bytes"},
                     {heap_name("config_read", kFileSizes[1]), "peak_bytes"},
                     Compare::ratio, Unit::bytes, 1.10});
    add_summary_row({kMemoryRows, "config read peak heap, 100MiB / 1KiB",
                     {largest, "peak_bytes"},
                     {heap_name("config_read", kFileSizes[0]), "peak_bytes"},
                     Compare::ratio, Unit::bytes, kNoGoal});
    for (const FileSize &size : kFileSizes) {
        const std::string reader = heap_name("dictionary_read", size);
        const std::string floor = heap_name("dictionary_expat_floor", size);
        benchmark::RegisterBenchmark(reader.c_str(), dictionary_read_heap, &size)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(floor.c_str(), dictionary_expat_floor_heap, &size)
            ->Iterations(1)
            ->Repetitions(1)
            ->Unit(benchmark::kMillisecond);
        add_summary_row({kMemoryRows, std::string("dictionary read peak heap, ") + size.name,
                         {reader, "peak_bytes"}, {floor, "peak_bytes"}, Compare::difference,
                         Unit::bytes, kNoGoal});
        add_summary_row({kMemoryRows,
                         std::string("dictionary read, peak beyond what it keeps, ") + size.name,
                         {reader, "peak_bytes"}, {reader, "retained_bytes"}, Compare::difference,
                         Unit::bytes, kNoGoal});
    }
    const std::string largest_dictionary = heap_name("dictionary_read", kFileSizes[2]);
    add_summary_row({kMemoryRows, "dictionary read peak heap, 100MiB / 1MiB",
                     {largest_dictionary, "peak_bytes"},
                     {heap_name("dictionary_read", kFileSizes[1]), "peak_bytes"}, Compare::ratio,
                     Unit::bytes, 1.10});
    return true;
}();

}  // namespace
}  // namespace morvane::bench
