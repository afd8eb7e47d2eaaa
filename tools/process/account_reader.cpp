// SPDX-License-Identifier: Apache-2.0
#include "tools/process/account_reader.h"

#include <elf.h>
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <vector>

#include "morvane.h"
#include "tools/process/process_memory.h"

namespace morvanectl {
namespace {

using morvane::Account;
using morvane::AccountModule;
using morvane::AccountNote;

// Bounds on what a process's headers may claim, so a damaged or hostile
// image costs a bounded read: far above what any linker writes.
constexpr uint32_t kMaxProgramHeaders = 256;
constexpr uint64_t kMaxNoteSegment = 64 * 1024;

// The structures are chosen by the class of the mapped library and not by the word size of this
// tool, so one build can describe both. Program headers differ in field order as well as width
// between the classes, which is why the code is a template over the types.
struct Elf32Types {
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
    static constexpr int kBits = 32;
};

struct Elf64Types {
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
    static constexpr int kBits = 64;
};

std::string process_name(pid_t pid) { return "process " + std::to_string(pid); }

// The record of layout 1, which libraries built before the addresses were
// recorded keep: the fields up to dictionary_reads where layout 2 has them,
// then two reserved words and the modules. Read into layout 2's struct with
// every later field 0 (no addresses: the caller finds them another way).
struct AccountLayout1 {
    uint32_t words[88 / 4];  // magic ... dictionary_reads
    uint32_t reserved[2];
    AccountModule modules[morvane::kAccountModules];
};
static_assert(sizeof(AccountLayout1) == 576 && offsetof(AccountLayout1, modules) == 96);
static_assert(offsetof(Account, checksum_low) == 88,
              "layout 1 and layout 2 share the fields before the check");
constexpr uint32_t kOldestLayout = 1;

Account from_layout_1(const AccountLayout1 &old) {
    Account account{};
    memcpy(&account, old.words, sizeof(old.words));
    memcpy(account.modules, old.modules, sizeof(account.modules));
    for (AccountModule &module : account.modules) module.reload = 0;
    return account;
}

// Layouts this reader knows: 1 (read without addresses) and its own.
bool known_layout(uint32_t layout) {
    return layout == kOldestLayout || layout == morvane::kAccountLayoutVersion;
}

// No rights over the process, or its memory beyond this tool's word: a
// second look elsewhere in it would fail the same way.
bool denied_or_beyond(int error) { return error == EPERM || error == EACCES || error == EOVERFLOW; }

// The errno goes into read_error as well as the text, so a caller can tell missing rights from bad
// content. word_bits is 0 when the failure comes before the class is known.
AccountRead memory_failure(pid_t pid, int error, int word_bits) {
    AccountRead read;
    read.word_bits = word_bits;
    read.read_error = error;
    read.error = "cannot read " + process_name(pid) + "'s account: " + strerror(error);
    return read;
}

// The reason continues the sentence after "libmorvane.so", so it has to begin with a verb, as in
// "is not little-endian". read_error keeps its 0.
AccountRead refusal(pid_t pid, int word_bits, const std::string &why) {
    AccountRead read;
    read.word_bits = word_bits;
    read.error = process_name(pid) + "'s libmorvane.so " + why;
    return read;
}

std::string layout_mismatch(uint32_t layout) {
    return "keeps its account in layout " + std::to_string(layout) +
           "; this morvanectl reads layouts " + std::to_string(kOldestLayout) + " to " +
           std::to_string(morvane::kAccountLayoutVersion) +
           ": use the morvanectl built with that library";
}

// The address of the account's note descriptor in the process, found
// through the program headers at `start`; 0 with `why` set when there is
// none, or with `*error` set when memory could not be read.
template <typename Types>
uint64_t find_note(pid_t pid, uint64_t start, AccountNote *note, std::string *why, int *error) {
    typename Types::Ehdr header;
    if ((*error = read_process_memory(pid, start, &header, sizeof(header)))) return 0;
    if (header.e_phentsize != sizeof(typename Types::Phdr) || header.e_phnum == 0 ||
        header.e_phnum > kMaxProgramHeaders) {
        *why = "has program headers this morvanectl does not read";
        return 0;
    }
    std::vector<typename Types::Phdr> headers(header.e_phnum);
    if ((*error = read_process_memory(pid, start + header.e_phoff, headers.data(),
                                      headers.size() * sizeof(headers[0])))) {
        return 0;
    }
    // The loadable segment at file offset 0 is the one mapped at `start`.
    std::optional<uint64_t> bias;
    for (const auto &segment : headers) {
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            bias = start - segment.p_vaddr;
            break;
        }
    }
    if (!bias) {
        *why = "has no loadable segment at its start";
        return 0;
    }
    for (const auto &segment : headers) {
        if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNoteSegment) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        const uint64_t at = *bias + segment.p_vaddr;
        if ((*error = read_process_memory(pid, at, notes.data(), notes.size()))) return 0;
        // Each note: namesz, descsz, type, then name and descriptor, each
        // padded to 4 bytes.
        size_t offset = 0;
        while (offset + 12 <= notes.size()) {
            uint32_t sizes[3];
            memcpy(sizes, notes.data() + offset, sizeof(sizes));
            const uint64_t name_at = offset + 12;
            const uint64_t desc_at = name_at + ((uint64_t{sizes[0]} + 3) & ~uint64_t{3});
            const uint64_t next = desc_at + ((uint64_t{sizes[1]} + 3) & ~uint64_t{3});
            if (next > notes.size()) break;
            if (sizes[0] == sizeof(morvane::kAccountNoteName) &&
                sizes[2] == morvane::kAccountNoteType && sizes[1] >= sizeof(AccountNote) &&
                memcmp(notes.data() + name_at, morvane::kAccountNoteName, sizes[0]) == 0) {
                memcpy(note, notes.data() + desc_at, sizeof(*note));
                return at + desc_at;
            }
            offset = static_cast<size_t>(next);
        }
    }
    *why = "keeps no account (a build older than this morvanectl)";
    return 0;
}

// Where the note of the library mapped at `start` says the record is; 0
// with the refusal or failure in *read otherwise.
template <typename Types>
uint64_t find_record(pid_t pid, uint64_t start, AccountRead *read, uint32_t *layout) {
    constexpr int bits = Types::kBits;
    std::string why;
    int error = 0;
    AccountNote note;
    const uint64_t note_at = find_note<Types>(pid, start, &note, &why, &error);
    if (error != 0) {
        *read = memory_failure(pid, error, bits);
        return 0;
    }
    if (note_at == 0) {
        *read = refusal(pid, bits, why);
        return 0;
    }
    if (!known_layout(note.layout_version)) {
        *read = refusal(pid, bits, layout_mismatch(note.layout_version));
        return 0;
    }
    *layout = note.layout_version;
    // The offset is signed: the record may lie before or after the note.
    return note_at + static_cast<uint64_t>(static_cast<int64_t>(note.record_offset));
}

// One copy of a record of the layout: the count, the record and the count
// again, in one system call that copies them in this order. 0 or an errno.
template <typename Record>
int copy_once(pid_t pid, uint64_t record, Record *copy, uint32_t *before, uint32_t *after) {
    const RemoteRead pieces[] = {
        {record + offsetof(Account, generation), before, sizeof(*before)},
        {record, copy, sizeof(*copy)},
        {record + offsetof(Account, generation), after, sizeof(*after)},
    };
    return read_process_memory(pid, pieces, 3).error;
}

// Copies the record at `record`, at most `attempts` times while a writer is
// inside it. A layout-2 copy is whole when its count is even and the same
// before and after, and its words match its own check: whatever the order
// in which the kernel copied its bytes, a copy mixing two writes is refused.
AccountRead copy_record(pid_t pid, uint64_t record, int bits, int attempts, uint32_t layout) {
    const size_t size = layout == kOldestLayout ? sizeof(AccountLayout1) : sizeof(Account);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) sched_yield();
        uint32_t before = 0, after = 0;
        Account copy{};
        AccountLayout1 old{};
        const int error = layout == kOldestLayout ? copy_once(pid, record, &old, &before, &after)
                                                  : copy_once(pid, record, &copy, &before, &after);
        if (error != 0) return memory_failure(pid, error, bits);
        if (layout == kOldestLayout) copy = from_layout_1(old);
        if (copy.magic != morvane::kAccountMagic) {
            return refusal(pid, bits, "has no account where its note points");
        }
        if (copy.layout_version != layout) {
            return refusal(pid, bits,
                           known_layout(copy.layout_version)
                               ? "keeps an account whose layout " +
                                     std::to_string(copy.layout_version) +
                                     " is not the one its note names (" + std::to_string(layout) +
                                     ")"
                               : layout_mismatch(copy.layout_version));
        }
        if (copy.size != size) {
            return refusal(pid, bits,
                           "keeps an account of " + std::to_string(copy.size) +
                               " bytes in layout " + std::to_string(copy.layout_version) +
                               "; this morvanectl reads " + std::to_string(size));
        }
        if (!morvane::account_copy_is_consistent(before, after) || copy.generation != before) {
            continue;
        }
        if (layout != kOldestLayout && !morvane::account_copy_is_whole(copy)) continue;
        if (const std::string wrong = account_implausibility(copy); !wrong.empty()) {
            return refusal(pid, bits, "has an account that cannot be right: " + wrong);
        }
        AccountRead read;
        read.word_bits = bits;
        read.account = copy;
        return read;
    }
    AccountRead read = refusal(pid, bits, "kept changing its account while it was read");
    read.kept_changing = true;
    return read;
}

}  // namespace

std::string account_implausibility(const Account &account) {
    if (account.module_count > morvane::kAccountModules) {
        return std::to_string(account.module_count) + " registered modules";
    }
    if (account.monitor_state > static_cast<uint32_t>(morvane::MonitorState::kForked)) {
        return "monitor state " + std::to_string(account.monitor_state);
    }
    if (account.watch_state > static_cast<uint32_t>(morvane::WatchState::kNoInstance)) {
        return "watch state " + std::to_string(account.watch_state);
    }
    if (account.limit > static_cast<uint32_t>(morvane::AccountLimit::kInotifyWatches)) {
        return "limit " + std::to_string(account.limit);
    }
    const bool has_addresses = account.flags_address_low != 0 || account.flags_address_high != 0;
    if (has_addresses && account.flag_count != HAL_MOD_FILE_COUNT) {
        return std::to_string(account.flag_count) + " flags, not " +
               std::to_string(HAL_MOD_FILE_COUNT);
    }
    if (account.dictionary_keys > KV_MAX_ENTRIES || account.dictionary_tags > KV_MAX_ENTRIES) {
        return "a dictionary of " + std::to_string(account.dictionary_keys) + " keys and " +
               std::to_string(account.dictionary_tags) + " tags";
    }
    for (uint32_t slot = 0; slot < account.module_count; ++slot) {
        const AccountModule &module = account.modules[slot];
        if (memchr(module.name, '\0', sizeof(module.name)) == nullptr) {
            return "module name " + std::to_string(slot) + " is not terminated";
        }
        if (module.selects > static_cast<uint32_t>(morvane::ModuleSelection::kRyn)) {
            return "module " + std::to_string(slot) + " selects " + std::to_string(module.selects);
        }
    }
    return "";
}

AccountRead read_account(pid_t pid, uint64_t library_start, int attempts, AccountPlace *place) {
    // Where another process's mapping of the same file had its record; any
    // refusal there (this process's memory differs) and the note is read.
    if (place != nullptr && place->known) {
        AccountRead read = copy_record(pid, library_start + place->record_from_start,
                                       place->word_bits, attempts, place->layout);
        if (read.account || read.kept_changing || denied_or_beyond(read.read_error)) return read;
    }
    unsigned char ident[EI_NIDENT];
    if (const int error = read_process_memory(pid, library_start, ident, sizeof(ident))) {
        return memory_failure(pid, error, 0);
    }
    if (memcmp(ident, ELFMAG, SELFMAG) != 0) return refusal(pid, 0, "is not mapped from its ELF header");
    if (ident[EI_DATA] != ELFDATA2LSB) return refusal(pid, 0, "is not little-endian");
    AccountRead read;
    uint64_t record = 0;
    int bits = 0;
    uint32_t layout = 0;
    if (ident[EI_CLASS] == ELFCLASS32) {
        bits = 32;
        record = find_record<Elf32Types>(pid, library_start, &read, &layout);
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        bits = 64;
        record = find_record<Elf64Types>(pid, library_start, &read, &layout);
    } else {
        return refusal(pid, 0, "is neither 32-bit nor 64-bit ELF");
    }
    if (record == 0) return read;
    read = copy_record(pid, record, bits, attempts, layout);
    if (place != nullptr && read.account) {
        *place = AccountPlace{true, bits, layout, record - library_start};
    }
    return read;
}


}  // namespace morvanectl
