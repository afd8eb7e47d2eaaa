// What the library's reload does with each element of a configuration, and
// the mistakes a hand edit makes: the engine of `morvanectl check`, and the
// editor's view of which elements count for `morvanectl set`.
//
// The reader's rules, replayed on the scanned elements for "hal" then "ryn":
// attributes are taken by position (`name` first, then `log_mode` or
// `log_enable`); a module element counts for a module whose name equals it
// over 8 characters; log_mode "MOD" switches on all 51 files, any other value
// makes the module per-file; inside a per-file module every element must be
// `file`, whose name is looked up as a prefix, whose log_enable switches the
// file on only when it is exactly "true", and of which at most 51 apply; the
// end tag of any module element ends the per-file list.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/config/config_file.h"
#include "tools/config/config_scan.h"

namespace morvanectl {

enum class Severity { kNote, kWarning, kError };

const char *severity_name(Severity severity);

struct Finding {
    unsigned long line = 0;
    unsigned long column = 0;
    Severity severity = Severity::kNote;
    std::string text;        // what the library does with it
    std::string suggestion;  // "" or e.g. "did you mean 'audio_hw.c'?"
};

struct CheckReport {
    ScannedDocument document;
    std::vector<Finding> findings;  // in document order
    // What a reload for "hal" then "ryn", from all flags off, leaves.
    Flags flags{};
    // How many lines the reader logs at error priority over those two reads.
    int library_errors = 0;
    // Per module: the module elements the reader applied for it, in order.
    std::array<std::vector<int>, 2> applied_modules;
};

CheckReport check_document(const std::string &text);

// Whether any finding is an error, or the document is not well-formed.
bool has_errors(const CheckReport &report);

// The file row that the reader's prefix lookup gives the name, or -1.
int file_row(const std::string &name);

}  // namespace morvanectl
