// SPDX-License-Identifier: Apache-2.0
// The in-place edit of a configuration that `morvanectl set` makes.
//
// The document is read as the editor's model from the library reader's own
// trace: per module the one module element the reader applied and the file
// elements under it; only elements written in the file are edited (markup
// from an entity is refused, a DTD's default attribute is written out). Settings change the model; the new text is the old one
// with attribute values replaced where a switch differs and file elements
// (or a module element) inserted where the module has none for a file.
// Comments, other elements, attribute order, layout and the file's line
// breaks (CRLF or LF) are kept. A module
// made module-wide keeps its file elements, which the library ignores until
// it logs per file again.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tools/config/config_file.h"
#include "tools/config/document_trace.h"
#include "tools/config/settings.h"

namespace morvanectl {

struct EditResult {
    std::string error;  // "" or why the document cannot be edited as asked
    ConfigModel before;
    ConfigModel after;
    std::string text;   // the new document (the old one when nothing changes)
    // The reader's reading (hal then ryn, from every flag off) of the old
    // text and of the new one; of the old one again when nothing changes.
    ConfigReading read_before;
    ConfigReading read_after;
};

// A set of rows of halModFiles.
using RowSet = std::array<bool, kFileCount>;

// Files the edit lists although the settings leave them as they are, so
// that a running service's next reload settles flags it holds.
struct Listing {
    // In their own module's element, with the file's switch; a per-file
    // module with such a file then lists all of its files.
    RowSet own{};
    // Per module: files of the other module, listed off inside this
    // module's per-file element (a file element may name any row), for a
    // service that reads this module alone and still logs them. Only where
    // the element names no such file yet, and only as long as the element
    // applies at most kFileCount file elements (the reader's bound).
    std::array<RowSet, 2> off_inside{};
};

EditResult edit_config(const std::string &text, const std::vector<Setting> &settings,
                       const Listing &listing = {});

// The same, from the reader's trace of the text (trace_text(text)).
EditResult edit_trace(const std::string &text, const DocumentTrace &trace,
                      const std::vector<Setting> &settings, const Listing &listing = {});

}  // namespace morvanectl
