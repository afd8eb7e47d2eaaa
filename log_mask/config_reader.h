// SPDX-License-Identifier: Apache-2.0
// Internal view of the configuration reader, for the tool: the same read as
// parse_log_xml(), with an account of what it did with each element.
//
//   ReadTrace trace{on_element, &state};
//   int32_t status = read_log_xml(path, "hal", flags, 51, &trace);
//
// The rules live once, in the reader: the traced read runs the very steps
// parse_log_xml() runs and stores the same flags; only its handlers also
// report each step's outcome and where the element stands in the input.
#pragma once

#include <expat.h>
#include <stdint.h>

namespace morvane {

// What the reader did with the start of an element, in its own steps.
enum class ReadStep : uint8_t {
    none,             // no step ran: outside a per-file module, an element other than module
    module_no_name,   // refused, logged: the first attribute is not `name`
    module_other,     // refused, logged: the name is another module's (over 8 characters)
    module_no_mode,   // refused silently: the second attribute is not `log_mode`
    module_wide,      // applied: log_mode "MOD", the first `count` flags set to 1
    module_per_file,  // applied: any other log_mode; the module's file elements follow
    not_file,         // refused, logged: an element other than file inside a per-file module
    file_no_name,     // refused silently: the first attribute is not `name`
    file_no_table,    // refused, logged: the module reading has no file table
    file_unknown,     // refused, logged: no row's file name begins with the name
    file_no_enable,   // refused silently: the second attribute is not `log_enable`
    file_over_count,  // refused, logged: `count` file elements already applied
    file_applied,     // applied: `flag` stored at `row`
};

// One start or end of an element, as the reader met it. The pointers are
// expat's and valid only during the call that reports them.
struct TracedElement {
    bool is_end;
    const XML_Char *name;
    // Start only: expat's list (names and values alternating, null-ended,
    // in UTF-8 whatever the document's encoding), the attributes written in
    // the tag first, then those a DTD gives by default.
    const XML_Char **attributes;
    int specified_count;  // entries of the list (names and values) written in the tag
    // Where the event stands in the input, in bytes: a start tag, an end
    // tag, or for an element from an internal entity, the reference. The
    // end of an empty-element tag (<file .../>) has a count of 0.
    int64_t byte_index;
    int32_t byte_count;
    uint64_t line;    // from 1
    uint64_t column;  // from 1, in characters
    bool from_entity;  // the element is markup of an entity's replacement text
    // Start only: the outcome.
    ReadStep step;
    int32_t row;   // file_applied: the row stored; else -1
    int32_t flag;  // file_applied: the value stored (1 or 0)
};

// Where a read that is not well-formed stopped (status -EINVAL).
struct ReadFault {
    int error_code;  // expat's XML_Error
    int64_t byte_index;
    uint64_t line;    // from 1
    uint64_t column;  // from 1
};

struct ReadTrace {
    // Called for every start and end of an element, in document order,
    // from within the read. Must not call the reader.
    void (*on_element)(void *user, const TracedElement &element);
    void *user;
    ReadFault fault;  // filled when the read returns -EINVAL
};

// parse_log_xml(module_name, mask, count), reading path instead of the file
// in force, and with trace (if not null) told of every element. Results and
// flags are exactly parse_log_xml's; so are its log lines. Without a trace
// it is parse_log_xml's own path, at its cost.
int32_t read_log_xml(const char *path, const char *module_name, int32_t *mask, uint32_t count,
                     ReadTrace *trace);

}  // namespace morvane
