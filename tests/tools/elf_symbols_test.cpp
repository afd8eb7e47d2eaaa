// SPDX-License-Identifier: Apache-2.0
// The tool's reader of a shared library's dynamic symbols, on the built
// libmorvane.so (and an i386 build of it where one exists), with and without
// section headers, and on files that are not what they claim.
#include "tools/process/elf_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <functional>
#include <string>
#include <vector>

#include "log_control/handles.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using morvanectl::ElfLibrary;
using morvanectl::kElfLimits;
using morvanectl::ReadAt;
using morvanectl::read_elf_library;

const std::vector<std::string> kNames = {"hal_log_mask", "data"};

std::string read_library(const std::string &path, ElfLibrary *library) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "cannot open " + path;
    return read_elf_library(fd.get(), kNames, library);
}

template <typename Header>
void drop_section_headers(std::string &bytes) {
    Header header;
    memcpy(&header, bytes.data(), sizeof(header));
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = 0;
    memcpy(bytes.data(), &header, sizeof(header));
}

// A copy of the file without its section headers, as some stripped vendor
// libraries come: only the dynamic segment leads to the symbols.
std::string without_section_headers(const TempDir &dir, const std::string &path) {
    std::string bytes = read_file(path);
    if (bytes.size() < sizeof(Elf64_Ehdr)) return dir.write("cut.so", bytes);
    if (bytes[EI_CLASS] == ELFCLASS64) {
        drop_section_headers<Elf64_Ehdr>(bytes);
    } else {
        drop_section_headers<Elf32_Ehdr>(bytes);
    }
    return dir.write("no_sections.so", bytes);
}

struct LibraryCase {
    const char *name;
    const char *path;
    int word_bits;
};

// By name: gtest would otherwise print the bytes of the case, its padding
// too, which valgrind reports as uninitialised.
void PrintTo(const LibraryCase &c, std::ostream *os) { *os << c.name; }

class ElfSymbolsTest : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(ElfSymbolsTest, SectionHeadersAndDynamicSegmentGiveTheSameSymbols) {
    if (access(GetParam().path, R_OK) != 0) {
        GTEST_SKIP() << "no library at " << GetParam().path
                     << " (configure MORVANE_I386_BUILD_DIR with an i386 build of this tree)";
    }
    ElfLibrary by_sections;
    ASSERT_EQ(read_library(GetParam().path, &by_sections), "");
    EXPECT_EQ(by_sections.word_bits, GetParam().word_bits);
    EXPECT_EQ(by_sections.symbols.size(), 2u);
    // The library's code reaches both variables through its offset table.
    EXPECT_EQ(by_sections.address_slots.size(), 2u);

    TempDir dir;
    ElfLibrary by_segment;
    ASSERT_EQ(read_library(without_section_headers(dir, GetParam().path), &by_segment), "");
    EXPECT_EQ(by_segment.word_bits, by_sections.word_bits);
    EXPECT_EQ(by_segment.first_load_vaddr, by_sections.first_load_vaddr);
    EXPECT_EQ(by_segment.symbols, by_sections.symbols);
    EXPECT_EQ(by_segment.address_slots, by_sections.address_slots);
}

INSTANTIATE_TEST_SUITE_P(Libraries, ElfSymbolsTest,
                         ::testing::Values(LibraryCase{"Native", MORVANE_LIBRARY_PATH,
                                                       sizeof(void *) * 8},
                                           LibraryCase{"I386", I386_LIBRARY_PATH, 32}),
                         [](const auto &info) { return std::string(info.param.name); });

// What the file says matches where the dynamic linker puts things: loaded
// here, each variable lies at the load address plus its st_value, and the
// library's offset table word holds the address the library uses.
TEST(ElfSymbolsLoadedTest, ValuesAndSlotsMatchTheLoadedLibrary) {
    ElfLibrary library;
    ASSERT_EQ(read_library(MORVANE_LIBRARY_PATH, &library), "");
    // Kept loaded after dlclose: what its dependencies allocate when they
    // load would otherwise lose its owner, and valgrind reports it lost.
    void *handle = dlopen(MORVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const std::string &name : kNames) {
        void *address = dlsym(handle, name.c_str());
        ASSERT_NE(address, nullptr) << name;
        Dl_info info{};
        ASSERT_NE(dladdr(address, &info), 0);
        const uintptr_t bias = reinterpret_cast<uintptr_t>(info.dli_fbase) - library.first_load_vaddr;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(address), bias + library.symbols.at(name)) << name;
        const uintptr_t slot_content =
            *reinterpret_cast<const uintptr_t *>(bias + library.address_slots.at(name));
        EXPECT_EQ(slot_content, reinterpret_cast<uintptr_t>(address)) << name;
    }
    dlclose(handle);
}

TEST(ElfSymbolsFaultsTest, RefusesFilesThatAreNotSharedLibraries) {
    TempDir dir;
    const std::string library = read_file(MORVANE_LIBRARY_PATH);
    std::string object_file = library;  // e_type sits at the same offset in both classes
    const uint16_t relocatable = ET_REL;
    memcpy(object_file.data() + offsetof(Elf64_Ehdr, e_type), &relocatable, sizeof(relocatable));
    std::string no_program_headers = library;
    // e_phoff far beyond the end of the file.
    if (library[EI_CLASS] == ELFCLASS64) {
        const uint64_t far = 1ull << 40;
        memcpy(no_program_headers.data() + offsetof(Elf64_Ehdr, e_phoff), &far, sizeof(far));
    } else {
        const uint32_t far = 0xfffffff0u;
        memcpy(no_program_headers.data() + offsetof(Elf32_Ehdr, e_phoff), &far, sizeof(far));
    }
    const struct {
        const char *name;
        std::string content;
        const char *error;
    } cases[] = {
        {"empty", "", "not an ELF file"},
        {"text", "<audio_dynamic_log/>\n", "not an ELF file"},
        {"header_cut", library.substr(0, 20), "the ELF header is cut short"},
        {"program_headers_outside", no_program_headers, "the program headers are cut short"},
        {"object_file", object_file, "not a shared library"},
    };
    for (const auto &fault : cases) {
        ElfLibrary result;
        EXPECT_EQ(read_library(dir.write(fault.name, fault.content), &result), fault.error)
            << fault.name;
    }
}


// The bytes of a file that its owner changes while the tool reads it: each
// read sees the length `length_at(n)` gives for the nth read; the bytes
// served are counted.
struct ChangingFile {
    const std::string &bytes;
    std::function<size_t(size_t)> length_at;
    size_t reads = 0;
    size_t served = 0;

    ReadAt reader() {
        return [this](void *buffer, size_t size, uint64_t offset) -> ssize_t {
            const size_t length = std::min(length_at(reads++), bytes.size());
            if (offset >= length) return 0;
            const size_t count = std::min<uint64_t>(size, length - offset);
            memcpy(buffer, bytes.data() + offset, count);
            served += count;
            return static_cast<ssize_t>(count);
        };
    }
};

// Every sentence the reader may give, besides "" and the limit messages.
const std::set<std::string> kReadErrors = {
    "not an ELF file",
    "the ELF header is cut short",
    "the program headers are cut short",
    "no loadable segment at file offset 0",
    "no dynamic symbol table",
    "the dynamic symbol table is cut short",
    "the symbol names are cut short",
};

// A file cut anywhere, or cut and whole again from one read to the next,
// gives one of the reader's sentences and never a crash (a mapping would
// have raised SIGBUS); the whole file reads as it always does.
TEST(ElfSymbolsChangingFileTest, AFileCutOrRestoredWhileReadGivesASentenceNeverACrash) {
    const std::string library = read_file(MORVANE_LIBRARY_PATH);
    ElfLibrary whole;
    ASSERT_EQ(read_library(MORVANE_LIBRARY_PATH, &whole), "");
    // Past the last part the reader needs, a cut changes nothing.
    for (size_t cut = 0; cut <= library.size(); cut += cut < 16384 ? 7 : 4093) {
        ChangingFile file{library, [cut](size_t) { return cut; }};
        ElfLibrary result;
        const std::string error = read_elf_library(file.reader(), kNames, &result);
        if (error.empty()) {
            EXPECT_EQ(result.symbols, whole.symbols) << "cut at " << cut;
        } else {
            EXPECT_TRUE(kReadErrors.count(error)) << "cut at " << cut << ": " << error;
        }
    }
    const struct {
        const char *name;
        std::function<size_t(size_t)> length_at;
    } changes[] = {
        {"cut on every other read", [&](size_t read) { return read % 2 ? 64 : library.size(); }},
        {"empty on every third read", [&](size_t read) { return read % 3 == 2 ? 0 : library.size(); }},
        {"growing read by read", [](size_t read) { return 64 * (read + 1); }},
        {"cut after the headers", [&](size_t read) { return read < 3 ? library.size() : 0; }},
    };
    for (const auto &change : changes) {
        ChangingFile file{library, change.length_at};
        ElfLibrary result;
        const std::string error = read_elf_library(file.reader(), kNames, &result);
        EXPECT_TRUE(error.empty() || kReadErrors.count(error)) << change.name << ": " << error;
        if (error.empty()) {
            EXPECT_EQ(result.symbols, whole.symbols) << change.name;
        }
    }
}

// The section headers of the file's class, patched by `edit`; the symbol
// table is .dynsym and its names .dynstr, as the linker writes them.
template <typename Ehdr, typename Shdr>
std::string with_sections_edited(std::string bytes,
                                 const std::function<void(Shdr &dynsym, Shdr &dynstr)> &edit) {
    Ehdr header;
    memcpy(&header, bytes.data(), sizeof(header));
    std::vector<Shdr> sections(header.e_shnum);
    memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(Shdr));
    for (Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        edit(section, sections.at(section.sh_link));
    }
    memcpy(bytes.data() + header.e_shoff, sections.data(), sections.size() * sizeof(Shdr));
    return bytes;
}

template <typename Ehdr, typename Shdr, typename Sym>
void check_limits(const std::string &library) {
    TempDir dir;
    using Edit = std::function<void(Shdr &, Shdr &)>;
    Ehdr header;
    memcpy(&header, library.data(), sizeof(header));
    std::string many_program_headers = library;
    header.e_phnum = kElfLimits.program_headers + 1;
    memcpy(many_program_headers.data(), &header, sizeof(header));

    // A table of the largest plausible count whose every name points at one
    // NUL-less string table of the largest plausible size: appended to the
    // file, the sections pointed at it. A reader that measures each name
    // reads the table once per symbol; this one reads the file once.
    std::string nameless = library;
    const uint64_t symbols_at = nameless.size();
    Sym symbol{};
    symbol.st_shndx = 1;  // defined, name at index 0
    for (size_t i = 0; i < kElfLimits.symbols; ++i) {
        nameless.append(reinterpret_cast<const char *>(&symbol), sizeof(symbol));
    }
    const uint64_t strings_at = nameless.size();
    nameless.append(kElfLimits.string_table_bytes, 'h');
    nameless = with_sections_edited<Ehdr, Shdr>(nameless, [&](Shdr &dynsym, Shdr &dynstr) {
        dynsym.sh_offset = symbols_at;
        dynsym.sh_size = kElfLimits.symbols * sizeof(Sym);
        dynstr.sh_offset = strings_at;
        dynstr.sh_size = kElfLimits.string_table_bytes;
    });

    const struct {
        const char *name;
        std::string content;
        std::string error;
    } cases[] = {
        {"program headers", many_program_headers,
         std::to_string(kElfLimits.program_headers + 1) + " program headers: more than a library has"},
        {"symbols", with_sections_edited<Ehdr, Shdr>(library, Edit([](Shdr &dynsym, Shdr &) {
             dynsym.sh_size = (kElfLimits.symbols + 1) * sizeof(Sym);
         })),
         std::to_string(kElfLimits.symbols + 1) + " dynamic symbols: more than a library has"},
        {"names", with_sections_edited<Ehdr, Shdr>(library, Edit([](Shdr &, Shdr &dynstr) {
             dynstr.sh_size = kElfLimits.string_table_bytes + 1;
         })),
         std::to_string(kElfLimits.string_table_bytes + 1) +
             " bytes of symbol names: more than a library has"},
        {"names outside the file", with_sections_edited<Ehdr, Shdr>(library, Edit([&](Shdr &, Shdr &dynstr) {
             dynstr.sh_offset = library.size() - 16;
         })),
         "the symbol names are cut short"},
        {"symbols outside the file", with_sections_edited<Ehdr, Shdr>(library, Edit([&](Shdr &dynsym, Shdr &) {
             dynsym.sh_offset = library.size();
         })),
         "the dynamic symbol table is cut short"},
        {"nameless symbols", nameless, ""},
    };
    for (const auto &limit : cases) {
        ChangingFile file{limit.content, [](size_t) { return SIZE_MAX; }};
        ElfLibrary result;
        EXPECT_EQ(read_elf_library(file.reader(), kNames, &result), limit.error) << limit.name;
        EXPECT_TRUE(result.symbols.empty()) << limit.name;
        // Every byte at most once, and the first header twice: linear in
        // the file, however its names are laid out.
        EXPECT_LE(file.served, limit.content.size() + 4096) << limit.name;
    }
}

// Counts and sizes beyond what a library of this kind has are refused in one
// sentence, and no layout of names makes the reader read more than the file.
TEST(ElfSymbolsLimitsTest, ImplausibleCountsAreRefusedAndNamesCostTheirBytesOnce) {
    const std::string library = read_file(MORVANE_LIBRARY_PATH);
    ASSERT_GT(library.size(), size_t{EI_NIDENT});
    if (library[EI_CLASS] == ELFCLASS64) {
        check_limits<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(library);
    } else {
        check_limits<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(library);
    }
}

}  // namespace
}  // namespace morvane::test
