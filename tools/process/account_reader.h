// SPDX-License-Identifier: Apache-2.0
// Reads the library's account of itself (log_control/account.h) out of a
// running process.
//
//   const AccountRead read = read_account(pid, library_start);
//   if (!read.account) fprintf(stderr, "morvanectl: %s\n", read.error.c_str());
//   else if (read.account->reloads > before) ...   // a reload has finished
//
// The library's ELF header and program headers are mapped at the start of
// its first mapping; their PT_NOTE segment holds the note that says where the
// record is. Everything is read from the process's memory with bounded
// copies into the tool's own, so what is checked is what the process runs,
// whatever has since happened to the library's file. Nothing is trusted
// before it is checked: the headers' counts and sizes, the note, then the
// record's magic, layout version and size, and the plausibility of its
// fields.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "morvane_seams.h"

namespace morvanectl {

struct AccountRead {
    std::optional<morvane::Account> account;  // a whole, checked copy
    int word_bits = 0;  // the library's ELF class, once its header was read
    // Without an account: one sentence saying why, e.g. "process 12's
    // library keeps its account in layout 2; this morvanectl reads layout 1:
    // use the morvanectl built with that library".
    std::string error;
    // The errno of the memory read that failed (EPERM, EACCES: no rights;
    // EOVERFLOW: beyond this tool's word), or 0 when the bytes were read but
    // refused.
    int read_error = 0;
    // Refused because a writer was inside the record at every one of the
    // copies made: the process may be rewriting it without end.
    bool kept_changing = false;
};

// Copies made of a record that a writer is inside before the reader gives
// up: a writer is inside for a few stores, so a handful outlasts any that
// is not stopped in the middle, and a process that keeps its count odd
// costs no more than this many reads.
inline constexpr int kAccountCopyAttempts = 16;

// Finds and copies the account of the library whose mapping at file offset 0
// starts at `library_start` (the first address of its line in
// /proc/PID/maps). Makes at most `attempts` copies while a writer is
// inside the record, yielding the processor between them; never sleeps.
// Allocates only the error text.
//
// `place`, when given, remembers where the record lies from the mapping's
// start once a record was read, and is tried first by the next call: the
// same for every process that maps the same file. A process whose memory
// differs there (refused, or unmapped) is read through its note again.
struct AccountPlace {
    bool known = false;
    int word_bits = 0;
    uint32_t layout = 0;
    uint64_t record_from_start = 0;
};
AccountRead read_account(pid_t pid, uint64_t library_start,
                         int attempts = kAccountCopyAttempts, AccountPlace *place = nullptr);

// The same check applied to a copy, for the reader and its tests: "" when
// every field is one the library can have written, else what is wrong.
std::string account_implausibility(const morvane::Account &account);


}  // namespace morvanectl
