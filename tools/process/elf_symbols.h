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
#pragma once

#include <stdint.h>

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

// Reads the file behind the descriptor and fills the library with the
// values of those named symbols that it defines. Returns "" or why the file
// cannot be read as a shared library. Maps the file for the call; allocates
// only the results.
std::string read_elf_library(int fd, const std::vector<std::string> &names,
                             ElfLibrary *library);

}  // namespace morvanectl
