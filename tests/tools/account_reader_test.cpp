// SPDX-License-Identifier: Apache-2.0
// The tool's reader of the library's account: it finds the record through
// the ELF note of a real, stripped libmorvane.so mapped in a process, and
// refuses every image whose note or record it cannot trust, each in one
// sentence. The refusals are built as small ELF images in this process's
// memory, read back through process_vm_readv like any other process's.
#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "log_control/account.h"
#include "support/temp_dir.h"
#include "tools/process/account_reader.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

using morvanectl::AccountRead;
using morvanectl::read_account;
using ::testing::HasSubstr;

// The start of this process's mapping of `path` at file offset 0.
uint64_t mapping_start(const std::string &path) {
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return 0;
    char line[4096];
    uint64_t found = 0;
    while (found == 0 && fgets(line, sizeof(line), maps) != nullptr) {
        uint64_t start = 0, end = 0, offset = 0;
        int path_at = 0;
        // %*s skips the permissions, device and inode, and %n stores where the path begins without
        // adding to sscanf's count, so 3 means that start, end and offset were read. Mappings with
        // another offset are passed over because the ELF header lies at offset 0 of the file. An
        // anonymous mapping leaves an empty path, which matches nothing.
        if (sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64 " %*s %*s %n", &start, &end,
                   &offset, &path_at) < 3 || path_at == 0 || offset != 0) {
            continue;
        }
        std::string mapped(line + path_at);
        if (!mapped.empty() && mapped.back() == '\n') mapped.pop_back();
        if (mapped == path) found = start;
    }
    fclose(maps);
    return found;
}

// A name that fills its array has no terminator, so the length is bounded by the array.
std::string module_name(const Account &account, int slot) {
    const AccountModule &module = account.modules[slot];
    return std::string(module.name, strnlen(module.name, sizeof(module.name)));
}

TEST(AccountReaderTest, FindsTheAccountOfAStrippedSharedLibrary) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    TempDir dir;
    const std::string stripped = dir.file("libmorvane.so");
    // Stripping removes the ordinary symbol table, so the reader cannot lean on it to find the
    // record. The dynamic symbols stay, which is why dlsym still finds the entry point below.
    const ToolRun strip = run_program(OBJCOPY_PATH, {"--strip-all", MORVANE_LIBRARY_PATH, stripped});
    ASSERT_EQ(strip.exit_code, 0) << strip.err;
    // RTLD_LOCAL keeps this copy's symbols from resolving references in libraries loaded later,
    // and RTLD_NODELETE leaves the library mapped after the dlclose at the end.
    void *library = dlopen(stripped.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library, nullptr) << dlerror();
    auto *register_module =
        reinterpret_cast<void (*)(char *)>(dlsym(library, "register_for_dynamic_logging"));
    ASSERT_NE(register_module, nullptr);
    // The entry point takes a plain char *, so it gets an array rather than a string literal.
    char ryn[] = "ryn";
    register_module(ryn);

    const uint64_t start = mapping_start(stripped);
    ASSERT_NE(start, 0u);
    const AccountRead read = read_account(getpid(), start);
    ASSERT_TRUE(read.account) << read.error;
    EXPECT_EQ(read.word_bits, static_cast<int>(sizeof(void *) * 8));
    EXPECT_EQ(read.account->module_count, 1u);
    EXPECT_EQ(module_name(*read.account, 0), "ryn");
    EXPECT_EQ(read.account->modules[0].selects, static_cast<uint32_t>(ModuleSelection::kRyn));
    EXPECT_EQ(read.account->monitor_state, static_cast<uint32_t>(MonitorState::kNeverStarted));
    // The library's record is its own: this executable's was not written.
    EXPECT_EQ(account_snapshot().module_count, 0u);
    dlclose(library);
}

// A small ELF image in this process's memory: the header, a loadable
// segment at offset 0 and a note segment, then the note and the record, as
// a linker lays out a library. Each case damages one part of it.
template <typename Ehdr, typename Phdr, unsigned char kClass>
struct Image {
    // The members' offsets serve as both file offsets and addresses relative to the image, so
    // their order is the layout. The foreign note starts at 64 + 2 * 56 = 176 in the 64-bit image
    // and at 52 + 2 * 32 = 116 in the 32-bit one. The braces zero everything not set below,
    // including the record's generation and monitor state, which the reader accepts as they are.
    struct alignas(8) Bytes {
        Ehdr header;
        Phdr segments[2];
        // Three header words, one word of name and one of content make 20 bytes, which the reader
        // must step over to reach the library's note.
        uint32_t other_note[3 + 1 + 1];  // a foreign note first: namesz 4, descsz 4
        uint32_t note_header[3];
        char note_name[8];
        AccountNote note;
        Account record;
    } bytes{};

    Image() {
        memcpy(bytes.header.e_ident, ELFMAG, SELFMAG);
        bytes.header.e_ident[EI_CLASS] = kClass;
        bytes.header.e_ident[EI_DATA] = ELFDATA2LSB;
        bytes.header.e_phoff = offsetof(Bytes, segments);
        bytes.header.e_phentsize = sizeof(Phdr);
        bytes.header.e_phnum = 2;
        bytes.segments[0].p_type = PT_LOAD;
        bytes.segments[0].p_filesz = sizeof(Bytes);
        bytes.segments[1].p_type = PT_NOTE;
        bytes.segments[1].p_offset = bytes.segments[1].p_vaddr = offsetof(Bytes, other_note);
        bytes.segments[1].p_filesz = offsetof(Bytes, record) - offsetof(Bytes, other_note);
        const uint32_t other[] = {4, 4, 1, 0x554e47 /* "GNU" */, 0};
        memcpy(bytes.other_note, other, sizeof(other));
        const uint32_t note_header[] = {8, sizeof(AccountNote), kAccountNoteType};
        memcpy(bytes.note_header, note_header, sizeof(note_header));
        memcpy(bytes.note_name, kAccountNoteName, sizeof(kAccountNoteName));
        bytes.note.record_offset = offsetof(Bytes, record) - offsetof(Bytes, note);
        bytes.note.layout_version = kAccountLayoutVersion;
        bytes.record.magic = kAccountMagic;
        bytes.record.layout_version = kAccountLayoutVersion;
        bytes.record.size = sizeof(Account);
        bytes.record.module_count = 1;
        memcpy(bytes.record.modules[0].name, "hal", 4);
        bytes.record.modules[0].selects = static_cast<uint32_t>(ModuleSelection::kHal);
        bytes.record.reloads = 7;
        seal();
    }

    // Stores the record's check, as the library's writer does last.
    void seal() {
        const uint64_t check = account_checksum(bytes.record, bytes.record.generation);
        bytes.record.checksum_low = static_cast<uint32_t>(check);
        bytes.record.checksum_high = static_cast<uint32_t>(check >> 32);
    }

    // The image is read in place, at the address of bytes, so the object must stay alive and
    // unmoved until the call returns.
    AccountRead read() const {
        return read_account(getpid(), reinterpret_cast<uintptr_t>(&bytes));
    }
};
using Image64 = Image<Elf64_Ehdr, Elf64_Phdr, ELFCLASS64>;
using Image32 = Image<Elf32_Ehdr, Elf32_Phdr, ELFCLASS32>;

TEST(AccountReaderTest, ReadsTheRecordOfEitherElfClass) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    const Image64 wide;
    const AccountRead read64 = wide.read();
    ASSERT_TRUE(read64.account) << read64.error;
    EXPECT_EQ(read64.word_bits, 64);
    EXPECT_EQ(read64.account->reloads, 7u);
    EXPECT_EQ(module_name(*read64.account, 0), "hal");

    // Only the ELF and program headers change with the class; the note and the record have the
    // same types in both images.
    const Image32 narrow;
    const AccountRead read32 = narrow.read();
    ASSERT_TRUE(read32.account) << read32.error;
    EXPECT_EQ(read32.word_bits, 32);
    EXPECT_EQ(read32.account->reloads, 7u);
}

struct RefusalCase {
    const char *name;
    std::function<void(Image64::Bytes &)> damage;
    const char *sentence;  // what the refusal says, after "process PID's libmorvane.so "
    bool sealed = true;    // the damage is the writer's own: the check matches it
};

// Without this, GoogleTest would print the raw bytes of the case as its parameter.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class AccountRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AccountRefusalTest, RefusesInOneSentence) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    Image64 image;
    GetParam().damage(image.bytes);
    if (GetParam().sealed) image.seal();
    const AccountRead read = image.read();
    EXPECT_FALSE(read.account);
    EXPECT_EQ(read.read_error, 0);
    EXPECT_EQ(read.error,
              "process " + std::to_string(getpid()) + "'s libmorvane.so " + GetParam().sentence);
    EXPECT_EQ(read.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, AccountRefusalTest,
    ::testing::Values(
        RefusalCase{"NotElf", [](auto &b) { b.header.e_ident[1] = 'X'; },
                    "is not mapped from its ELF header"},
        RefusalCase{"BigEndian", [](auto &b) { b.header.e_ident[EI_DATA] = ELFDATA2MSB; },
                    "is not little-endian"},
        RefusalCase{"TooManyProgramHeaders", [](auto &b) { b.header.e_phnum = 60000; },
                    "has program headers this morvanectl does not read"},
        RefusalCase{"NoLoadAtStart", [](auto &b) { b.segments[0].p_offset = 4096; },
                    "has no loadable segment at its start"},
        RefusalCase{"NoNote", [](auto &b) { b.note_header[2] = 1; },
                    "keeps no account (a build older than this morvanectl)"},
        RefusalCase{"NoteSizeBeyondSegment", [](auto &b) { b.note_header[1] = 4096; },
                    "keeps no account (a build older than this morvanectl)"},
        RefusalCase{"NewerLayoutInNote", [](auto &b) { b.note.layout_version = 3; },
                    "keeps its account in layout 3"
                    "; this morvanectl reads layouts 1 to 2: use the morvanectl built with that "
                    "library"},
        RefusalCase{"NewerLayoutInRecord", [](auto &b) { b.record.layout_version = 3; },
                    "keeps its account in layout 3"
                    "; this morvanectl reads layouts 1 to 2: use the morvanectl built with that "
                    "library"},
        RefusalCase{"LayoutsOfNoteAndRecordDiffer", [](auto &b) { b.note.layout_version = 1; },
                    "keeps an account whose layout 2 is not the one its note names (1)"},
        RefusalCase{"WrongMagic", [](auto &b) { b.record.magic = 0; },
                    "has no account where its note points"},
        RefusalCase{"OtherSize", [](auto &b) { b.record.size = 600; },
                    "keeps an account of 600 bytes in layout 2; this morvanectl reads 624"},
        RefusalCase{"WriterNeverFinishes", [](auto &b) { b.record.generation = 3; },
                    "kept changing its account while it was read"},
        // An even count, but words of two writes: the check does not match.
        RefusalCase{"TornCopy", [](auto &b) { b.record.reloads = 8; },
                    "kept changing its account while it was read", false},
        RefusalCase{"TooManyModules", [](auto &b) { b.record.module_count = 6; },
                    "has an account that cannot be right: 6 registered modules"},
        RefusalCase{"UnknownMonitorState", [](auto &b) { b.record.monitor_state = 8; },
                    "has an account that cannot be right: monitor state 8"},
        RefusalCase{"UnknownLimit", [](auto &b) { b.record.limit = 5; },
                    "has an account that cannot be right: limit 5"},
        RefusalCase{"UnterminatedName",
                    [](auto &b) { memset(b.record.modules[0].name, 'a', kAccountNameLength); },
                    "has an account that cannot be right: module name 0 is not terminated"}),
    [](const auto &info) { return std::string(info.param.name); });

// A memory read that fails is not a refusal: the errno tells the caller
// whether rights (EPERM) or the address (EFAULT) were missing.
TEST(AccountReaderTest, UnmappedAddressIsAReadError) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    // The process may read its own memory and nothing is mapped this low, so only the address can
    // be at fault.
    const AccountRead read = read_account(getpid(), 4096);
    EXPECT_FALSE(read.account);
    EXPECT_EQ(read.read_error, EFAULT);
    EXPECT_EQ(read.error, "cannot read process " + std::to_string(getpid()) +
                              "'s account: " + strerror(EFAULT));
}

// A library built before layout 2 keeps 576 bytes: the fields up to the
// dictionary's reads where layout 2 has them, two reserved words, the
// modules at 96. It is read into layout 2's struct, without addresses.
TEST(AccountReaderTest, ReadsALayout1RecordWithoutAddresses) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    Image64 image;
    unsigned char *record = reinterpret_cast<unsigned char *>(&image.bytes.record);
    memset(record, 0, sizeof(Account));
    const uint32_t words[] = {kAccountMagic, 1, 576, 4 /* generation */, 1 /* modules */};
    memcpy(record, words, sizeof(words));
    const uint32_t reloads = 9;
    memcpy(record + offsetof(Account, reloads), &reloads, sizeof(reloads));
    AccountModule module{};
    memcpy(module.name, "ryn", 4);
    module.selects = static_cast<uint32_t>(ModuleSelection::kRyn);
    memcpy(record + 96, &module, sizeof(module));
    image.bytes.note.layout_version = 1;
    const AccountRead read = image.read();
    ASSERT_TRUE(read.account) << read.error;
    EXPECT_EQ(read.account->layout_version, 1u);
    EXPECT_EQ(read.account->reloads, 9u);
    EXPECT_EQ(module_name(*read.account, 0), "ryn");
    EXPECT_EQ(read.account->modules[0].selects, static_cast<uint32_t>(ModuleSelection::kRyn));
    EXPECT_EQ(joined(read.account->flags_address_low, read.account->flags_address_high), 0u);
}

// A child process rewrites its account without pause, as the library's
// writer does (count odd, fields, check, count even), every field of a
// write holding the write's own number; the tool's reader copies it out of
// the child 10,000 times. Each copy is whole, every field of one write, or
// refused as changing: never a mix. Counted, not timed.
TEST(AccountReaderTest, CopiesOfAnAccountRewrittenMeanwhileAreWholeOrRefused) {
    if (MORVANE_EMULATOR[0] != '\0') GTEST_SKIP() << "qemu-user has no process_vm_readv";
    Image64 image;
    Account &record = image.bytes.record;
    // Write 0, before the writer's first: every field of the pattern 0.
    record.reloads = 0;
    image.seal();
    int started[2];
    ASSERT_EQ(pipe(started), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(started[0]);
        const char byte = 1;
        if (write(started[1], &byte, 1) != 1) _exit(1);
        // As the library writes: each store with release order, so none of
        // them is seen before the odd count that opens the write.
        const auto put = [](auto &field, uint32_t value) {
            __atomic_store_n(&field, static_cast<std::remove_reference_t<decltype(field)>>(value),
                             __ATOMIC_RELEASE);
        };
        for (uint32_t round = 1;; ++round) {
            const uint32_t generation = __atomic_load_n(&record.generation, __ATOMIC_RELAXED) + 1;
            put(record.generation, generation);  // odd
            put(record.reloads, round);
            put(record.monitors_started, round);
            put(record.last_event_mask, round);
            put(record.dictionary_reads, round);
            put(record.watch_inode_low, round);
            put(record.modules[0].reads, round);
            put(record.modules[0].line, round);
            put(record.modules[0].column, round);
            const uint64_t check = account_checksum(record, generation + 1);
            put(record.checksum_low, static_cast<uint32_t>(check));
            put(record.checksum_high, static_cast<uint32_t>(check >> 32));
            put(record.generation, generation + 1);  // even
            // Give readers an even count now and then, as a library does.
            for (int spin = 0; spin < 200; ++spin) __asm__ __volatile__("" ::: "memory");
        }
    }
    close(started[1]);
    char byte = 0;
    ASSERT_EQ(read(started[0], &byte, 1), 1);
    close(started[0]);
    int whole = 0, refused = 0, mixed = 0, other = 0;
    for (int copy = 0; copy < 10000; ++copy) {
        const AccountRead read = read_account(writer, reinterpret_cast<uintptr_t>(&image.bytes));
        if (!read.account) {
            (read.kept_changing ? refused : other) += 1;
            continue;
        }
        const Account &got = *read.account;
        const uint32_t round = got.reloads;
        const bool one_write = got.monitors_started == round && got.last_event_mask == round &&
                               got.dictionary_reads == round && got.watch_inode_low == round &&
                               got.modules[0].reads == round && got.modules[0].line == round &&
                               got.modules[0].column == round;
        (one_write ? whole : mixed) += 1;
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(whole + refused, 10000);
    RecordProperty("whole_copies", whole);
    RecordProperty("refused_copies", refused);
    printf("10000 copies: %d whole, %d refused as changing\n", whole, refused);
}

}  // namespace
}  // namespace morvane::test
