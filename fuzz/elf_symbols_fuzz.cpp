// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the shared library file that morvanectl status reads
// in another process, a file whose owner may cut or extend it at any time.
//
// The input is a schedule and the file: the first byte gives the number of
// changes (taken modulo 9), then 3 bytes for each, then the file. A change
// "after N reads, the file is L long" takes effect from the Nth read of the
// reader on (N the change's first byte, L its next two as a fraction of the
// file's length), so a file shrinks and grows back between, or within, the
// reader's reads, deterministically for each input.
//
// Besides what the sanitizers catch (and libFuzzer's timeout, which a parse
// whose time is not linear in what it reads trips), the target checks what
// the reader promises for any file: it reads no more than its limits allow
// (a few MiB, whatever the file states); a file that does not change reads
// the same twice; and a success gives a word size of 32 or 64, only names
// asked for, and slots only for symbols found.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/process/elf_symbols.h"

namespace {

using morvane::fuzz::fail;
using morvanectl::ElfLibrary;
using morvanectl::kElfLimits;

const std::vector<std::string> kNames = {"hal_log_mask", "data"};

struct Change {
    size_t after_reads;
    size_t length;
};

// The most the reader may read of any file: each table once at its limit,
// and the few fixed-size parts.
constexpr size_t kMostBytesRead =
    4096 + kElfLimits.program_headers * 56 + kElfLimits.section_headers * 64 +
    kElfLimits.dynamic_entries * 16 + kElfLimits.symbols * 24 + kElfLimits.string_table_bytes +
    2 * kElfLimits.relocation_bytes + 2 * kElfLimits.hash_words * 8 + kElfLimits.symbols * 4;

struct Reading {
    std::string error;
    ElfLibrary library;
    size_t bytes_read = 0;
};

Reading read_with(const uint8_t *file, size_t size, const std::vector<Change> &changes) {
    Reading reading;
    size_t reads = 0;
    const morvanectl::ReadAt read_at = [&](void *buffer, size_t wanted,
                                           uint64_t offset) -> ssize_t {
        size_t length = size;
        for (const Change &change : changes) {
            if (reads >= change.after_reads) length = change.length;
        }
        ++reads;
        if (offset >= length) return 0;
        const size_t count = std::min<uint64_t>(wanted, length - offset);
        memcpy(buffer, file + offset, count);
        reading.bytes_read += count;
        return static_cast<ssize_t>(count);
    };
    reading.error = morvanectl::read_elf_library(read_at, kNames, &reading.library);
    return reading;
}

void check_success(const Reading &reading) {
    if (!reading.error.empty()) return;
    if (reading.library.word_bits != 32 && reading.library.word_bits != 64) {
        fail("a word size other than 32 or 64");
    }
    for (const auto &[name, value] : reading.library.symbols) {
        if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) {
            fail("a symbol that was not asked for");
        }
    }
    for (const auto &[name, slot] : reading.library.address_slots) {
        if (reading.library.symbols.count(name) == 0) fail("a slot for a symbol not found");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size == 0) return 0;
    const size_t change_count = bytes[0] % 9;
    const size_t header = 1 + 3 * change_count;
    if (size < header) return 0;
    const uint8_t *file = bytes + header;
    const size_t file_size = size - header;
    std::vector<Change> changes;
    for (size_t i = 0; i < change_count; ++i) {
        const uint8_t *change = bytes + 1 + 3 * i;
        const size_t fraction = change[1] | (size_t{change[2]} << 8);
        changes.push_back({change[0], file_size * fraction / 0xffff});
    }

    const Reading steady = read_with(file, file_size, {});
    if (steady.bytes_read > kMostBytesRead) fail("read more than the limits allow");
    check_success(steady);
    const Reading again = read_with(file, file_size, {});
    if (again.error != steady.error || again.library.symbols != steady.library.symbols ||
        again.library.address_slots != steady.library.address_slots) {
        fail("the same file read otherwise the second time");
    }
    if (!changes.empty()) {
        const Reading changing = read_with(file, file_size, changes);
        if (changing.bytes_read > kMostBytesRead) fail("read more than the limits allow");
        check_success(changing);
    }
    return 0;
}
