// SPDX-License-Identifier: Apache-2.0
// The dynamic symbols of a shared library file, 32-bit or 64-bit ELF,
// whatever the tool's own class.
//
//   ElfLibrary library;
//   const std::string error = read_elf_library(fd, {"hal_log_mask"}, &library);
//   if (error.empty()) address = load_bias + library.symbols["hal_log_mask"];
//
// The symbol table is found through the section headers (.dynsym and its
// string table), or, in a file without them, through the dynamic segment
// (DT_SYMTAB, DT_STRTAB, and DT_HASH or DT_GNU_HASH for the count): the same
// table the dynamic linker uses; the relocations through the dynamic segment
// (DT_RELA, DT_REL). Only little-endian files are read.
//
// The file belongs to another user, who may change it at any moment: every
// part is copied into the tool's own memory with bounded reads (pread), never
// mapped, so a file cut short meanwhile gives "... is cut short", not a
// SIGBUS. Every count and size the file states is held to what a library of
// this kind has (kElfLimits), and a name is compared over at most the length
// of the longest name asked for, so the time of a read is linear in the
// bytes it reads, at most a few MiB whatever the file says.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morvanectl {

struct ElfLibrary {
    int word_bits = 0;              // 32 or 64
    uint64_t first_load_vaddr = 0;  // p_vaddr of the loadable segment at file offset 0
    std::map<std::string, uint64_t> symbols;  // the defined ones asked for: name -> st_value
    // For those of them that the library's own code reaches through its
    // global offset table: the address of the word in which the dynamic
    // linker stores the address in use (the target of the GLOB_DAT
    // relocation). A client executable that refers to an exported variable
    // gets its own copy of it (a copy relocation), and the library then uses
    // that copy, not the one at st_value.
    std::map<std::string, uint64_t> address_slots;
};

// What a shared library of this kind holds at most; a file that states more
// is refused, or (section headers) read through its dynamic segment instead.
// libmorvane.so itself has about 10 program headers, 30 sections, 30 dynamic
// entries, 90 dynamic symbols, 2 KiB of names and 2 KiB of relocations.
struct ElfLimits {
    size_t program_headers = 64;
    size_t section_headers = 1024;
    size_t dynamic_entries = 1024;
    size_t symbols = 16384;
    size_t string_table_bytes = 1 << 20;
    size_t relocation_bytes = 1 << 20;  // each of DT_RELA and DT_REL
    size_t hash_words = 1 << 16;        // buckets and bloom words of DT_GNU_HASH
};
inline constexpr ElfLimits kElfLimits{};

// pread's contract: up to `size` bytes at `offset` into `buffer`; the count,
// 0 at the end, or -1 with errno.
using ReadAt = std::function<ssize_t(void *buffer, size_t size, uint64_t offset)>;

// Reads the file behind the descriptor with pread and fills the library with
// the values of those named symbols that it defines. Returns "" or why the
// file cannot be read as a shared library. Allocates its copies of the
// file's tables (bounded by kElfLimits) and the results.
std::string read_elf_library(int fd, const std::vector<std::string> &names,
                             ElfLibrary *library);

// The same over any source of bytes, such as one whose length changes while
// it is read.
std::string read_elf_library(const ReadAt &read_at, const std::vector<std::string> &names,
                             ElfLibrary *library);

}  // namespace morvanectl
