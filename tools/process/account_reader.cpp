// SPDX-License-Identifier: Apache-2.0
#include "tools/process/account_reader.h"

#include <elf.h>
#include <errno.h>
#include <sched.h>
#include <string.h>

#include <vector>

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
// A writer is inside the record for a few stores; this many tries with a
// yield between them outlast any writer that is not stopped in the middle.
constexpr int kCopyAttempts = 10000;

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

AccountRead memory_failure(pid_t pid, int error, int word_bits) {
    AccountRead read;
    read.word_bits = word_bits;
    read.read_error = error;
    read.error = "cannot read " + process_name(pid) + "'s account: " + strerror(error);
    return read;
}

AccountRead refusal(pid_t pid, int word_bits, const std::string &why) {
    AccountRead read;
    read.word_bits = word_bits;
    read.error = process_name(pid) + "'s libmorvane.so " + why;
    return read;
}

std::string layout_mismatch(uint32_t layout) {
    return "keeps its account in layout " + std::to_string(layout) +
           "; this morvanectl reads layout " + std::to_string(morvane::kAccountLayoutVersion) +
           ": use the morvanectl built with that library";
}

// The address of the account's note descriptor in the process, found
// through the program headers at `start`; 0 with `why` set when there is
// none, or with `*error` set when memory could not be read.
template <typename Types>
uint64_t find_note(pid_t pid, uint64_t start, std::string *why, int *error) {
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
                return at + desc_at;
            }
            offset = static_cast<size_t>(next);
        }
    }
    *why = "keeps no account (a build older than this morvanectl)";
    return 0;
}

template <typename Types>
AccountRead read_account_as(pid_t pid, uint64_t start) {
    constexpr int bits = Types::kBits;
    std::string why;
    int error = 0;
    const uint64_t note_at = find_note<Types>(pid, start, &why, &error);
    if (error != 0) return memory_failure(pid, error, bits);
    if (note_at == 0) return refusal(pid, bits, why);
    AccountNote note;
    if ((error = read_process_memory(pid, note_at, &note, sizeof(note)))) {
        return memory_failure(pid, error, bits);
    }
    if (note.layout_version != morvane::kAccountLayoutVersion) {
        return refusal(pid, bits, layout_mismatch(note.layout_version));
    }
    // The offset is signed: the record may lie before or after the note.
    const uint64_t record = note_at + static_cast<uint64_t>(static_cast<int64_t>(note.record_offset));

    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        uint32_t before = 0, after = 0;
        AccountRead read;
        read.word_bits = bits;
        Account copy;
        if ((error = read_process_memory(pid, record + offsetof(Account, generation), &before,
                                         sizeof(before))) ||
            (error = read_process_memory(pid, record, &copy, sizeof(copy))) ||
            (error = read_process_memory(pid, record + offsetof(Account, generation), &after,
                                         sizeof(after)))) {
            return memory_failure(pid, error, bits);
        }
        if (copy.magic != morvane::kAccountMagic) {
            return refusal(pid, bits, "has no account where its note points");
        }
        if (copy.layout_version != morvane::kAccountLayoutVersion) {
            return refusal(pid, bits, layout_mismatch(copy.layout_version));
        }
        if (copy.size != sizeof(Account)) {
            return refusal(pid, bits,
                           "keeps an account of " + std::to_string(copy.size) +
                               " bytes in layout " + std::to_string(copy.layout_version) +
                               "; this morvanectl reads " + std::to_string(sizeof(Account)));
        }
        if (!morvane::account_copy_is_consistent(before, after) || copy.generation != before ||
            !morvane::account_copy_is_whole(copy)) {
            sched_yield();
            continue;
        }
        if (const std::string wrong = account_implausibility(copy); !wrong.empty()) {
            return refusal(pid, bits, "has an account that cannot be right: " + wrong);
        }
        read.account = copy;
        return read;
    }
    return refusal(pid, bits, "kept writing its account while it was read; try again");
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

AccountRead read_account(pid_t pid, uint64_t library_start) {
    unsigned char ident[EI_NIDENT];
    if (const int error = read_process_memory(pid, library_start, ident, sizeof(ident))) {
        return memory_failure(pid, error, 0);
    }
    if (memcmp(ident, ELFMAG, SELFMAG) != 0) return refusal(pid, 0, "is not mapped from its ELF header");
    if (ident[EI_DATA] != ELFDATA2LSB) return refusal(pid, 0, "is not little-endian");
    if (ident[EI_CLASS] == ELFCLASS32) return read_account_as<Elf32Types>(pid, library_start);
    if (ident[EI_CLASS] == ELFCLASS64) return read_account_as<Elf64Types>(pid, library_start);
    return refusal(pid, 0, "is neither 32-bit nor 64-bit ELF");
}


}  // namespace morvanectl
