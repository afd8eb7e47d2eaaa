// SPDX-License-Identifier: Apache-2.0
// A configuration document as the library's reader met it: each element
// where it stands in the text, and what the reader did with it for hal and
// for ryn. The reader's own trace (read_log_xml) is the one source: the tool
// keeps no second model of the rules, only the places of the text.
//
//   const DocumentTrace trace = trace_text(text);
//   for (const DocumentElement &element : trace.elements)
//       if (element.read[kHal].step == morvane::ReadStep::file_applied) ...
#pragma once

#include <stddef.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_seams.h"
#include "tools/config/config_file.h"

namespace morvanectl {

// Names and values are views of the trace's store (DocumentTrace::store),
// which every copy of the trace shares: each text once, whatever the number
// of elements that write it.
struct TracedAttribute {
    std::string_view name;
    std::string_view value;  // as the reader took it: references replaced
    // The raw value between the quotes, when the tag is text of the file in
    // an encoding whose bytes are ASCII's (value_end 0 otherwise).
    size_t value_begin = 0;
    size_t value_end = 0;
    bool specified = true;   // written in the tag; false for a DTD's default
};

// One read's outcome for an element.
struct ElementRead {
    morvane::ReadStep step = morvane::ReadStep::none;
    int row = -1;   // file_applied: the row stored
    int flag = 0;   // file_applied: the value stored
};

struct DocumentElement {
    std::string_view name;                    // in the trace's store
    std::span<TracedAttribute> attributes;    // the reader's list, defaults last; in the store
    unsigned long line = 0;    // of the tag, or of the entity reference, from 1
    unsigned long column = 0;  // from 1
    size_t tag_begin = 0;      // the start tag, or the reference: [tag_begin, tag_end)
    size_t tag_end = 0;
    bool from_entity = false;  // markup of an internal entity's replacement text
    bool self_closing = false; // <name .../>
    bool closed = false;       // its end was reached
    size_t end_tag_begin = 0;  // the end tag's '<' (tag_begin when self-closing)
    int depth = 0;             // the root is 0
    int parent = -1;           // the parent's index, -1 for the root
    std::array<ElementRead, 2> read;  // for hal, for ryn
};

// What the elements of a trace refer to: the texts of their names and
// values, each once, and their attributes, in blocks that never move.
struct TraceStore {
    TextPool texts;
    std::vector<std::unique_ptr<TracedAttribute[]>> blocks;
    size_t used = 0;      // of the last block
    size_t capacity = 0;  // of the last block
};

// Room for count attributes of one element, side by side in the store.
std::span<TracedAttribute> store_attributes(TraceStore &store, size_t count);

struct DocumentTrace {
    // Flags, status, modes and the library's warning lines of the reads of
    // "hal" then "ryn", from every flag off.
    ConfigReading reading;
    std::vector<DocumentElement> elements;  // in document order of their starts
    std::shared_ptr<TraceStore> store = std::make_shared<TraceStore>();  // of the elements
    bool read_for[2] = {false, false};      // which modules' reads filled `read`
    // What each module's read alone stores, from every flag off (a
    // module-wide element sets all flags, an applied file element its row):
    // kept by a trace without elements too.
    std::array<Flags, 2> stored_alone{};
    // Whether the bytes of the text are ASCII's where ASCII is written
    // (UTF-8, ISO-8859-1, US-ASCII), so that values can be found and edited
    // in place; false for UTF-16.
    bool ascii_bytes = true;
    bool well_formed = false;
    // When not well-formed: where the reader stopped and why.
    unsigned long error_line = 0;
    unsigned long error_column = 0;
    std::string error;
    // How many lines the reads logged at error priority.
    int library_errors = 0;
};

// Whether a trace keeps the document's elements, or only the reading (its
// flags, status, modes, warnings) and where a document that is not
// well-formed stopped: a read for the flags alone needs no element.
enum class Elements { kKeep, kLeaveOut };

// Reads the file at path with the library's traced reader, for each name
// (hal or ryn, as morvane::select_module picks) in order, from `start`.
DocumentTrace trace_path(const std::string &path, const std::vector<std::string> &names,
                         const Flags &start = {}, Elements elements = Elements::kKeep);

// The same for a text that is not the file in force: it is read from an
// anonymous memory file, and the attributes' values are located in it.
DocumentTrace trace_text(const std::string &text,
                         const std::vector<std::string> &names = {"hal", "ryn"},
                         const Flags &start = {}, Elements elements = Elements::kKeep);

// "line L, column C: error", or "" when the trace is of a well-formed document.
std::string fault_text(const DocumentTrace &trace);

// The white space between the last line break and offset, or "" when
// something else stands there.
std::string indentation_before(const std::string &text, size_t offset);

}  // namespace morvanectl
