// SPDX-License-Identifier: Apache-2.0
#include "tools/process/elf_symbols.h"

#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace morvanectl {
namespace {

struct Elf32Types {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    using Dyn = Elf32_Dyn;
    using Rel = Elf32_Rel;
    using Rela = Elf32_Rela;
    using Address = Elf32_Addr;
    static constexpr int kBits = 32;
    static uint64_t symbol_of(uint64_t info) { return ELF32_R_SYM(info); }
    static uint64_t type_of(uint64_t info) { return ELF32_R_TYPE(info); }
};

struct Elf64Types {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    using Dyn = Elf64_Dyn;
    using Rel = Elf64_Rel;
    using Rela = Elf64_Rela;
    using Address = Elf64_Addr;
    static constexpr int kBits = 64;
    static uint64_t symbol_of(uint64_t info) { return ELF64_R_SYM(info); }
    static uint64_t type_of(uint64_t info) { return ELF64_R_TYPE(info); }
};

// The file, read by offset. Every offset and count in an ELF file is the
// file's word, not ours, and the file may shrink or grow between two reads:
// each read either gets all the bytes it asks for or fails.
class Source {
  public:
    explicit Source(const ReadAt &read_at) : read_at_(read_at) {}

    bool read_bytes(uint64_t offset, void *out, size_t size) const {
        size_t done = 0;
        while (done < size) {
            if (offset > UINT64_MAX - done) return false;
            const ssize_t got =
                read_at_(static_cast<unsigned char *>(out) + done, size - done, offset + done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // an error, or the end of the file
            done += static_cast<size_t>(got);
        }
        return true;
    }

    template <typename T>
    bool read(uint64_t offset, T *value) const {
        return read_bytes(offset, value, sizeof(T));
    }

    // `count` items of T at the offset into the vector; the caller has held
    // the count to a limit.
    template <typename T>
    bool read_array(uint64_t offset, uint64_t count, std::vector<T> *items) const {
        items->resize(static_cast<size_t>(count));
        return count == 0 || read_bytes(offset, items->data(), items->size() * sizeof(T));
    }

  private:
    const ReadAt &read_at_;
};

struct SymbolTable {
    uint64_t offset = 0;
    uint64_t count = 0;
    uint64_t strings = 0;
    uint64_t strings_size = 0;
};

template <typename E>
std::optional<SymbolTable> table_from_sections(const Source &source,
                                               const typename E::Ehdr &header) {
    if (header.e_shnum == 0 || header.e_shentsize != sizeof(typename E::Shdr) ||
        header.e_shnum > kElfLimits.section_headers) {
        return std::nullopt;
    }
    std::vector<typename E::Shdr> sections;
    if (!source.read_array(header.e_shoff, header.e_shnum, &sections)) return std::nullopt;
    for (const typename E::Shdr &section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        if (section.sh_link >= sections.size()) return std::nullopt;
        const typename E::Shdr &strings = sections[section.sh_link];
        return SymbolTable{section.sh_offset, section.sh_size / sizeof(typename E::Sym),
                           strings.sh_offset, strings.sh_size};
    }
    return std::nullopt;
}

// The file offset of a virtual address inside a loadable segment's file part.
template <typename E>
std::optional<uint64_t> file_offset(const std::vector<typename E::Phdr> &segments,
                                    uint64_t address) {
    for (const typename E::Phdr &segment : segments) {
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
            address - segment.p_vaddr < segment.p_filesz) {
            return segment.p_offset + (address - segment.p_vaddr);
        }
    }
    return std::nullopt;
}

// The number of symbols from DT_GNU_HASH: one past the last symbol of the
// longest chain, found from the highest bucket. Nothing when the table is
// cut short or states more than a library of this kind has.
template <typename E>
std::optional<uint64_t> gnu_hash_count(const Source &source, uint64_t offset) {
    uint32_t words[4];  // nbuckets, symoffset, bloom size, bloom shift
    if (!source.read(offset, &words)) return std::nullopt;
    if (words[0] > kElfLimits.hash_words || words[2] > kElfLimits.hash_words) return std::nullopt;
    const uint64_t buckets_at =
        offset + sizeof(words) + uint64_t{words[2]} * sizeof(typename E::Address);
    std::vector<uint32_t> buckets;
    if (!source.read_array(buckets_at, words[0], &buckets)) return std::nullopt;
    const uint32_t highest =
        buckets.empty() ? 0 : *std::max_element(buckets.begin(), buckets.end());
    if (highest < words[1]) return words[1];
    if (highest >= kElfLimits.symbols) return std::nullopt;
    // The chain from the highest bucket on, in pieces; it ends within the
    // symbol limit or the table is refused.
    const uint64_t chains_at = buckets_at + uint64_t{words[0]} * 4;
    constexpr uint64_t kPiece = 256;
    std::vector<uint32_t> hashes;
    for (uint64_t symbol = highest; symbol < kElfLimits.symbols; symbol += kPiece) {
        const uint64_t count = std::min<uint64_t>(kPiece, kElfLimits.symbols - symbol);
        if (!source.read_array(chains_at + (symbol - words[1]) * 4, count, &hashes)) {
            return std::nullopt;
        }
        for (uint64_t i = 0; i < count; ++i) {
            if (hashes[i] & 1) return symbol + i + 1;  // the low bit ends a chain
        }
    }
    return std::nullopt;
}

// The entries of the dynamic segment this file reads, as virtual addresses
// and sizes.
struct DynamicEntries {
    uint64_t symbols = 0, strings = 0, strings_size = 0, hash = 0, gnu_hash = 0;
    uint64_t rela = 0, rela_size = 0, rel = 0, rel_size = 0;
};

template <typename E>
DynamicEntries dynamic_entries(const Source &source,
                               const std::vector<typename E::Phdr> &segments) {
    DynamicEntries entries;
    const auto dynamic = std::find_if(segments.begin(), segments.end(),
                                      [](const auto &segment) { return segment.p_type == PT_DYNAMIC; });
    if (dynamic == segments.end()) return entries;
    // Past the limit a table is not a library's; its first entries still are
    // read, up to DT_NULL, as the dynamic linker would.
    const uint64_t count = std::min<uint64_t>(dynamic->p_filesz / sizeof(typename E::Dyn),
                                              kElfLimits.dynamic_entries);
    std::vector<typename E::Dyn> table;
    if (!source.read_array(dynamic->p_offset, count, &table)) return entries;
    for (const typename E::Dyn &entry : table) {
        if (entry.d_tag == DT_NULL) break;
        const uint64_t value = entry.d_un.d_val;
        switch (entry.d_tag) {
            case DT_SYMTAB: entries.symbols = value; break;
            case DT_STRTAB: entries.strings = value; break;
            case DT_STRSZ: entries.strings_size = value; break;
            case DT_HASH: entries.hash = value; break;
            case DT_GNU_HASH: entries.gnu_hash = value; break;
            case DT_RELA: entries.rela = value; break;
            case DT_RELASZ: entries.rela_size = value; break;
            case DT_REL: entries.rel = value; break;
            case DT_RELSZ: entries.rel_size = value; break;
            default: break;
        }
    }
    return entries;
}

template <typename E>
std::optional<SymbolTable> table_from_dynamic(const Source &source,
                                              const std::vector<typename E::Phdr> &segments,
                                              const DynamicEntries &entries) {
    const std::optional<uint64_t> symbols_at = file_offset<E>(segments, entries.symbols);
    const std::optional<uint64_t> strings_at = file_offset<E>(segments, entries.strings);
    if (!entries.symbols || !symbols_at || !strings_at) return std::nullopt;
    std::optional<uint64_t> count;
    if (const std::optional<uint64_t> hash_at =
            entries.hash ? file_offset<E>(segments, entries.hash) : std::nullopt) {
        uint32_t words[2];  // nbucket, nchain: one chain entry per symbol
        if (source.read(*hash_at, &words)) count = words[1];
    } else if (const std::optional<uint64_t> gnu_at = entries.gnu_hash
                                                          ? file_offset<E>(segments, entries.gnu_hash)
                                                          : std::nullopt) {
        count = gnu_hash_count<E>(source, *gnu_at);
    }
    if (!count) return std::nullopt;
    return SymbolTable{*symbols_at, *count, *strings_at, entries.strings_size};
}

// The relocation type by which the dynamic linker writes a symbol's address
// into a global offset table entry, for the file's machine.
std::optional<uint64_t> glob_dat_type(uint16_t machine) {
    switch (machine) {
        case EM_X86_64: return R_X86_64_GLOB_DAT;
        case EM_386: return R_386_GLOB_DAT;
        case EM_ARM: return R_ARM_GLOB_DAT;
        case EM_AARCH64: return R_AARCH64_GLOB_DAT;
        default: return std::nullopt;
    }
}

// Records, for the symbols by table index, the GOT words that GLOB_DAT
// relocations fill with their addresses. A table larger than the limit, or
// cut short, gives no slot: status then reads the library's own copy.
template <typename E, typename Relocation>
void find_address_slots(const Source &source, const std::vector<typename E::Phdr> &segments,
                        uint64_t table, uint64_t size, uint64_t glob_dat,
                        const std::map<uint64_t, std::string> &wanted, ElfLibrary *library) {
    const std::optional<uint64_t> at = table ? file_offset<E>(segments, table) : std::nullopt;
    if (!at || size > kElfLimits.relocation_bytes) return;
    std::vector<Relocation> relocations;
    if (!source.read_array(*at, size / sizeof(Relocation), &relocations)) return;
    for (const Relocation &relocation : relocations) {
        if (E::type_of(relocation.r_info) != glob_dat) continue;
        const auto symbol = wanted.find(E::symbol_of(relocation.r_info));
        if (symbol != wanted.end()) library->address_slots[symbol->second] = relocation.r_offset;
    }
}

// The asked-for name at `index` of the string table, if the bytes there are
// one of them followed by its NUL; compares at most the longest name's
// length plus one bytes, whatever the table holds there.
const std::string *name_at(const std::vector<char> &strings, uint64_t index,
                           const std::vector<std::string> &names) {
    if (index >= strings.size()) return nullptr;
    const size_t room = strings.size() - static_cast<size_t>(index);
    const char *start = strings.data() + index;
    for (const std::string &name : names) {
        if (name.size() < room && memcmp(start, name.data(), name.size()) == 0 &&
            start[name.size()] == '\0') {
            return &name;
        }
    }
    return nullptr;
}

template <typename E>
std::string read_class(const Source &source, const std::vector<std::string> &names,
                       ElfLibrary *library) {
    typename E::Ehdr header;
    if (!source.read(0, &header)) return "the ELF header is cut short";
    if (header.e_type != ET_DYN) return "not a shared library";
    if (header.e_phentsize != sizeof(typename E::Phdr)) return "unexpected program header size";
    if (header.e_phnum > kElfLimits.program_headers) {
        return std::to_string(header.e_phnum) + " program headers: more than a library has";
    }
    std::vector<typename E::Phdr> segments;
    if (!source.read_array(header.e_phoff, header.e_phnum, &segments)) {
        return "the program headers are cut short";
    }
    const auto first_load = std::find_if(segments.begin(), segments.end(), [](const auto &segment) {
        return segment.p_type == PT_LOAD && segment.p_offset == 0;
    });
    if (first_load == segments.end()) return "no loadable segment at file offset 0";

    const DynamicEntries entries = dynamic_entries<E>(source, segments);
    std::optional<SymbolTable> table = table_from_sections<E>(source, header);
    if (!table) table = table_from_dynamic<E>(source, segments, entries);
    if (!table) return "no dynamic symbol table";
    if (table->count > kElfLimits.symbols) {
        return std::to_string(table->count) + " dynamic symbols: more than a library has";
    }
    if (table->strings_size > kElfLimits.string_table_bytes) {
        return std::to_string(table->strings_size) +
               " bytes of symbol names: more than a library has";
    }
    std::vector<typename E::Sym> symbols;
    if (!source.read_array(table->offset, table->count, &symbols)) {
        return "the dynamic symbol table is cut short";
    }
    std::vector<char> strings;
    if (!source.read_array(table->strings, table->strings_size, &strings)) {
        return "the symbol names are cut short";
    }

    library->word_bits = E::kBits;
    library->first_load_vaddr = first_load->p_vaddr;
    std::map<uint64_t, std::string> found;  // table index -> name
    for (uint64_t index = 0; index < symbols.size(); ++index) {
        const typename E::Sym &symbol = symbols[index];
        if (symbol.st_shndx == SHN_UNDEF) continue;
        if (const std::string *name = name_at(strings, symbol.st_name, names)) {
            library->symbols[*name] = symbol.st_value;
            found[index] = *name;
        }
    }
    if (const std::optional<uint64_t> glob_dat = glob_dat_type(header.e_machine)) {
        find_address_slots<E, typename E::Rela>(source, segments, entries.rela, entries.rela_size,
                                                *glob_dat, found, library);
        find_address_slots<E, typename E::Rel>(source, segments, entries.rel, entries.rel_size,
                                               *glob_dat, found, library);
    }
    return "";
}

}  // namespace

std::string read_elf_library(const ReadAt &read_at, const std::vector<std::string> &names,
                             ElfLibrary *library) {
    const Source source(read_at);
    unsigned char ident[EI_NIDENT];
    if (!source.read(0, &ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
    if (ident[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            return read_class<Elf32Types>(source, names, library);
        case ELFCLASS64:
            return read_class<Elf64Types>(source, names, library);
        default:
            return "unknown ELF class";
    }
}

std::string read_elf_library(int fd, const std::vector<std::string> &names,
                             ElfLibrary *library) {
    const ReadAt read_at = [fd](void *buffer, size_t size, uint64_t offset) -> ssize_t {
        // Past what off_t reaches is past the end of any file read here.
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
        return pread(fd, buffer, size, static_cast<off_t>(offset));
    };
    return read_elf_library(read_at, names, library);
}

}  // namespace morvanectl
