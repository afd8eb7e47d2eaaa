// SPDX-License-Identifier: Apache-2.0
// Peak memory of both readers on one long token: a comment, an attribute
// value or a processing instruction of 1, 16 and 64 MiB, beside the same
// number of bytes of plain text between two tags.
//
// expat hands character data to the application in pieces, whatever their
// length, but a comment, an attribute value or a processing instruction only
// whole: it keeps every byte of such a token in its own buffer until the
// token ends, so the reader's 1024-byte pieces pile up there. Text is the
// floor: the same bytes, streamed.
//
// Each read runs in a child process of its own, so that its peak resident
// set (wait4's ru_maxrss) is the peak of that read alone; the child also
// reports the peak of the heap in use during the read, from the counting
// allocator. "peak_rss_bytes" is the child's peak less that of a child that
// reads a document of a few bytes, so the process's own pages drop out.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "memory/counting_allocator.h"
#include "morvane.h"
#include "support/bench_files.h"
#include "support/log_sinks.h"
#include "support/summary.h"

namespace morvane::bench {
namespace {

constexpr size_t kMiB = 1024 * 1024;

struct TokenSize {
    const char *name;
    size_t bytes;
};
constexpr TokenSize kTokenSizes[] = {{"1MiB", kMiB}, {"16MiB", 16 * kMiB}, {"64MiB", 64 * kMiB}};

// One kind of long token, as the text around its padding.
struct TokenKind {
    const char *name;
    const char *before;
    const char *after;
};
constexpr TokenKind kText{"text", "<audio_dynamic_log><pad>", "</pad></audio_dynamic_log>\n"};
constexpr TokenKind kTokenKinds[] = {
    kText,
    {"comment", "<audio_dynamic_log><!--", "--></audio_dynamic_log>\n"},
    {"attribute", "<audio_dynamic_log pad=\"", "\"/>\n"},
    {"instruction", "<audio_dynamic_log><?pad ", "?></audio_dynamic_log>\n"},
};

enum class Reader { kConfig, kDictionary };
const char *reader_name(Reader reader) { return reader == Reader::kConfig ? "config" : "dictionary"; }

// The document, written once per kind and size; `bytes` of 'x' inside the
// token. 0 bytes gives the baseline document.
const std::string &document(const TokenKind &kind, size_t bytes) {
    static std::string paths[std::size(kTokenKinds)][std::size(kTokenSizes) + 1];
    size_t size_index = 0;
    while (size_index < std::size(kTokenSizes) && kTokenSizes[size_index].bytes != bytes) {
        ++size_index;
    }
    std::string &path = paths[&kind - kTokenKinds][size_index];
    if (path.empty()) {
        path = scratch_file(std::string("token_") + kind.name + "_" + std::to_string(bytes) +
                            ".xml");
        if (!write_file(path, kind.before + std::string(bytes, 'x') + kind.after)) {
            path = "/nonexistent";
        }
    }
    return path;
}

struct ChildPeak {
    bool ok = false;
    size_t rss_bytes = 0;   // the child's peak resident set
    size_t heap_bytes = 0;  // the peak heap in use during its read
};

// Reads the file with the reader in a child process and returns its peaks.
ChildPeak read_in_child(Reader reader, const std::string &path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        close(pipe_fds[0]);
        use_null_logger();
        set_log_level(LogLevel::verbose);
        if (reader == Reader::kConfig) {
            use_config_file(path);
        } else {
            use_dictionary_file(path);
        }
        const size_t before = counted_heap_in_use();
        reset_counted_heap_peak();
        const int32_t status = reader == Reader::kConfig
                                   ? parse_log_xml("hal", hal_log_mask, HAL_MOD_FILE_COUNT)
                                   : parse_kv_xml();
        const size_t heap = counted_heap_peak() - before;
        const ssize_t written = write(pipe_fds[1], &heap, sizeof(heap));
        _exit(status == 0 && written == sizeof(heap) ? 0 : 1);
    }
    close(pipe_fds[1]);
    ChildPeak peak;
    const bool got = read(pipe_fds[0], &peak.heap_bytes, sizeof(peak.heap_bytes)) ==
                     static_cast<ssize_t>(sizeof(peak.heap_bytes));
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return {};
    peak.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    peak.rss_bytes = static_cast<size_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
    return peak;
}

void token_peak(benchmark::State &state, Reader reader, const TokenKind *kind,
                const TokenSize *size) {
    const std::string &path = document(*kind, size->bytes);
    // kTokenKinds[0], not kText: document() finds a kind's files by its
    // place in kTokenKinds, and kText itself lies outside that array.
    const std::string &baseline_path = document(kTokenKinds[0], 0);
    ChildPeak peak;
    ChildPeak baseline;
    for (auto _ : state) {
        baseline = read_in_child(reader, baseline_path);
        peak = read_in_child(reader, path);
    }
    if (!peak.ok || !baseline.ok) {
        state.SkipWithError("the read failed");
        return;
    }
    state.counters["peak_rss_bytes"] =
        static_cast<double>(peak.rss_bytes > baseline.rss_bytes ? peak.rss_bytes - baseline.rss_bytes : 0);
    state.counters["peak_heap_bytes"] = static_cast<double>(peak.heap_bytes);
    state.counters["file_bytes"] = static_cast<double>(file_size(path));
}

std::string token_name(Reader reader, const TokenKind &kind, const TokenSize &size) {
    return std::string("memory/token/") + reader_name(reader) + "/" + kind.name + "/" + size.name;
}

const bool registered = [] {
    for (const Reader reader : {Reader::kConfig, Reader::kDictionary}) {
        for (const TokenSize &size : kTokenSizes) {
            for (const TokenKind &kind : kTokenKinds) {
                const std::string name = token_name(reader, kind, size);
                benchmark::RegisterBenchmark(name.c_str(), token_peak, reader, &kind, &size)
                    ->Iterations(1)
                    ->Repetitions(1)
                    ->Unit(benchmark::kMillisecond);
                const std::string label =
                    std::string(reader_name(reader)) + " read peak RSS, " + kind.name + " " + size.name;
                if (&kind == &kTokenKinds[0]) {
                    add_summary_row({kMemoryRows, label, {name, "peak_rss_bytes"}, {},
                                     Compare::none, Unit::bytes, kNoGoal});
                } else {
                    // What the token costs beyond the same bytes of text.
                    add_summary_row({kMemoryRows, label + " - text",
                                     {name, "peak_rss_bytes"},
                                     {token_name(reader, kText, size), "peak_rss_bytes"},
                                     Compare::difference, Unit::bytes, kNoGoal});
                }
                add_summary_row({kMemoryRows,
                                 std::string(reader_name(reader)) + " read peak heap, " +
                                     kind.name + " " + size.name,
                                 {name, "peak_heap_bytes"}, {}, Compare::none, Unit::bytes,
                                 kNoGoal});
            }
        }
    }
    return true;
}();

}  // namespace
}  // namespace morvane::bench
