// SPDX-License-Identifier: Apache-2.0
// What the library's reload does with each element of a configuration, and
// the mistakes a hand edit makes: the engine of `morvanectl check`, and the
// editor's view of which elements count for `morvanectl set`.
//
// What each element does is the reader's own account (its traced read for
// "hal" then "ryn"); check adds only what the reader does not decide: why an
// element was refused in words, near-miss values ("TRUE" for "true"), names
// near a mistyped one, and elements that apply twice or where they look odd.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/config/config_file.h"
#include "tools/config/document_trace.h"

namespace morvanectl {

enum class Severity { kNote, kWarning, kError };

const char *severity_name(Severity severity);

struct Finding {
    unsigned long line = 0;
    unsigned long column = 0;
    Severity severity = Severity::kNote;
    std::string_view text;   // what the library does with it; kept in the report's pool
    std::string suggestion;  // "" or e.g. "did you mean 'audio_hw.c'?"
};

struct CheckReport {
    DocumentTrace document;
    std::vector<Finding> findings;  // in document order
    std::shared_ptr<TextPool> texts = std::make_shared<TextPool>();  // of the findings
    // Per module: the module elements the reader applied for it, in order.
    std::array<std::vector<int>, 2> applied_modules;
};

CheckReport check_document(const std::string &text);

// The same for the trace of a document's text.
CheckReport check_trace(const std::string &text, DocumentTrace trace);

// Whether any finding is an error, or the document is not well-formed.
bool has_errors(const CheckReport &report);

// The file row that the reader's prefix lookup gives the name, or -1.
int file_row(const std::string &name);

}  // namespace morvanectl
