#include "tools/process/elf_symbols.h"

#include <elf.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>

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

// The file mapped for reading, unmapped when it goes away; its bytes are
// read with bounds checks: every offset and count in an ELF file is the
// file's word, not ours.
class Image {
  public:
    explicit Image(int fd) {
        struct stat status;
        if (fstat(fd, &status) != 0 || status.st_size <= 0) return;
        void *address = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) return;
        bytes_ = std::span<const unsigned char>(static_cast<const unsigned char *>(address),
                                                static_cast<size_t>(status.st_size));
    }
    ~Image() {
        if (!bytes_.empty()) munmap(const_cast<unsigned char *>(bytes_.data()), bytes_.size());
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    template <typename T>
    bool read(uint64_t offset, T *value) const {
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) return false;
        memcpy(value, bytes_.data() + offset, sizeof(T));
        return true;
    }

    // The NUL-terminated string at `index` of the string table, or nothing
    // when it leaves the table or the file.
    std::optional<std::string> string_at(uint64_t table, uint64_t table_size,
                                         uint64_t index) const {
        if (index >= table_size || table > bytes_.size() || table_size > bytes_.size() - table) {
            return std::nullopt;
        }
        const char *start = reinterpret_cast<const char *>(bytes_.data() + table + index);
        const size_t length = strnlen(start, table_size - index);
        if (length == table_size - index) return std::nullopt;
        return std::string(start, length);
    }

  private:
    std::span<const unsigned char> bytes_;  // empty for an empty or unmappable file
};

struct SymbolTable {
    uint64_t offset = 0;
    uint64_t count = 0;
    uint64_t strings = 0;
    uint64_t strings_size = 0;
};

template <typename E>
std::optional<SymbolTable> table_from_sections(const Image &image, const typename E::Ehdr &header) {
    if (header.e_shnum == 0 || header.e_shentsize != sizeof(typename E::Shdr)) return std::nullopt;
    for (uint64_t index = 0; index < header.e_shnum; ++index) {
        typename E::Shdr section;
        if (!image.read(header.e_shoff + index * sizeof(section), &section)) return std::nullopt;
        if (section.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr strings;
        if (section.sh_link >= header.e_shnum ||
            !image.read(header.e_shoff + uint64_t{section.sh_link} * sizeof(strings), &strings)) {
            return std::nullopt;
        }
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
// longest chain, found from the highest bucket.
template <typename E>
std::optional<uint64_t> gnu_hash_count(const Image &image, uint64_t offset) {
    uint32_t words[4];  // nbuckets, symoffset, bloom size, bloom shift
    if (!image.read(offset, &words)) return std::nullopt;
    const uint64_t buckets = offset + sizeof(words) + uint64_t{words[2]} * sizeof(typename E::Address);
    uint32_t highest = 0;
    for (uint64_t bucket = 0; bucket < words[0]; ++bucket) {
        uint32_t first;
        if (!image.read(buckets + bucket * 4, &first)) return std::nullopt;
        highest = std::max(highest, first);
    }
    if (highest < words[1]) return words[1];
    const uint64_t chains = buckets + uint64_t{words[0]} * 4;
    for (uint64_t symbol = highest;; ++symbol) {
        uint32_t hash;
        if (!image.read(chains + (symbol - words[1]) * 4, &hash)) return std::nullopt;
        if (hash & 1) return symbol + 1;  // the low bit ends a chain
    }
}

// The entries of the dynamic segment this file reads, as virtual addresses
// and sizes.
struct DynamicEntries {
    uint64_t symbols = 0, strings = 0, strings_size = 0, hash = 0, gnu_hash = 0;
    uint64_t rela = 0, rela_size = 0, rel = 0, rel_size = 0;
};

template <typename E>
DynamicEntries dynamic_entries(const Image &image, const std::vector<typename E::Phdr> &segments) {
    DynamicEntries entries;
    const auto dynamic = std::find_if(segments.begin(), segments.end(),
                                      [](const auto &segment) { return segment.p_type == PT_DYNAMIC; });
    if (dynamic == segments.end()) return entries;
    for (uint64_t offset = dynamic->p_offset;
         offset - dynamic->p_offset + sizeof(typename E::Dyn) <= dynamic->p_filesz;
         offset += sizeof(typename E::Dyn)) {
        typename E::Dyn entry;
        if (!image.read(offset, &entry) || entry.d_tag == DT_NULL) break;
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
std::optional<SymbolTable> table_from_dynamic(const Image &image,
                                              const std::vector<typename E::Phdr> &segments,
                                              const DynamicEntries &entries) {
    const std::optional<uint64_t> symbols_at = file_offset<E>(segments, entries.symbols);
    const std::optional<uint64_t> strings_at = file_offset<E>(segments, entries.strings);
    if (!entries.symbols || !symbols_at || !strings_at) return std::nullopt;
    std::optional<uint64_t> count;
    if (const std::optional<uint64_t> hash_at =
            entries.hash ? file_offset<E>(segments, entries.hash) : std::nullopt) {
        uint32_t words[2];  // nbucket, nchain: one chain entry per symbol
        if (image.read(*hash_at, &words)) count = words[1];
    } else if (const std::optional<uint64_t> gnu_at = entries.gnu_hash
                                                          ? file_offset<E>(segments, entries.gnu_hash)
                                                          : std::nullopt) {
        count = gnu_hash_count<E>(image, *gnu_at);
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
// relocations fill with their addresses.
template <typename E, typename Relocation>
void find_address_slots(const Image &image, const std::vector<typename E::Phdr> &segments,
                        uint64_t table, uint64_t size, uint64_t glob_dat,
                        const std::map<uint64_t, std::string> &wanted, ElfLibrary *library) {
    const std::optional<uint64_t> at = table ? file_offset<E>(segments, table) : std::nullopt;
    if (!at) return;
    for (uint64_t offset = 0; offset + sizeof(Relocation) <= size; offset += sizeof(Relocation)) {
        Relocation relocation;
        if (!image.read(*at + offset, &relocation)) return;
        if (E::type_of(relocation.r_info) != glob_dat) continue;
        const auto symbol = wanted.find(E::symbol_of(relocation.r_info));
        if (symbol != wanted.end()) library->address_slots[symbol->second] = relocation.r_offset;
    }
}

template <typename E>
std::string read_class(const Image &image, const std::vector<std::string> &names,
                       ElfLibrary *library) {
    typename E::Ehdr header;
    if (!image.read(0, &header)) return "the ELF header is cut short";
    if (header.e_type != ET_DYN) return "not a shared library";
    if (header.e_phentsize != sizeof(typename E::Phdr)) return "unexpected program header size";
    std::vector<typename E::Phdr> segments(header.e_phnum);
    for (uint64_t index = 0; index < segments.size(); ++index) {
        if (!image.read(header.e_phoff + index * sizeof(segments[index]), &segments[index])) {
            return "the program headers are cut short";
        }
    }
    const auto first_load = std::find_if(segments.begin(), segments.end(), [](const auto &segment) {
        return segment.p_type == PT_LOAD && segment.p_offset == 0;
    });
    if (first_load == segments.end()) return "no loadable segment at file offset 0";

    const DynamicEntries entries = dynamic_entries<E>(image, segments);
    std::optional<SymbolTable> table = table_from_sections<E>(image, header);
    if (!table) table = table_from_dynamic<E>(image, segments, entries);
    if (!table) return "no dynamic symbol table";

    library->word_bits = E::kBits;
    library->first_load_vaddr = first_load->p_vaddr;
    std::map<uint64_t, std::string> found;  // table index -> name
    for (uint64_t index = 0; index < table->count; ++index) {
        typename E::Sym symbol;
        if (!image.read(table->offset + index * sizeof(symbol), &symbol)) {
            return "the dynamic symbol table is cut short";
        }
        if (symbol.st_shndx == SHN_UNDEF) continue;
        const std::optional<std::string> name =
            image.string_at(table->strings, table->strings_size, symbol.st_name);
        if (name && std::find(names.begin(), names.end(), *name) != names.end()) {
            library->symbols[*name] = symbol.st_value;
            found[index] = *name;
        }
    }
    if (const std::optional<uint64_t> glob_dat = glob_dat_type(header.e_machine)) {
        find_address_slots<E, typename E::Rela>(image, segments, entries.rela, entries.rela_size,
                                                *glob_dat, found, library);
        find_address_slots<E, typename E::Rel>(image, segments, entries.rel, entries.rel_size,
                                               *glob_dat, found, library);
    }
    return "";
}

}  // namespace

std::string read_elf_library(int fd, const std::vector<std::string> &names,
                             ElfLibrary *library) {
    const Image image(fd);
    unsigned char ident[EI_NIDENT];
    if (!image.read(0, &ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
    if (ident[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            return read_class<Elf32Types>(image, names, library);
        case ELFCLASS64:
            return read_class<Elf64Types>(image, names, library);
        default:
            return "unknown ELF class";
    }
}

}  // namespace morvanectl
