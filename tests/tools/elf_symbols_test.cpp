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

#include <string>
#include <vector>

#include "log_control/handles.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using morvanectl::ElfLibrary;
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

}  // namespace
}  // namespace morvane::test
