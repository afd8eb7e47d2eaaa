// SPDX-License-Identifier: Apache-2.0
// The floors that the readers are measured against: the work that no reader
// of these files can avoid, done with the same platform calls.
//
// The exact floors make the very calls that a reader makes on a file, from
// the same element's handler, and nothing else:
//
//   CallPlan plan;
//   plan_config_calls(path, "hal", plan);        // once, untimed
//   config_exact_floor(path, "hal", plan);       // timed: expat plus the calls
//
// A plan lists, for each start tag, the log calls (same priority, tag,
// literal format and arguments, the texts taken from expat's own attribute
// array) and for the dictionary the str_parms calls that the reader makes
// there. The reader's decisions are taken once, when the plan is made; the
// timed floor only follows it. Before timing, a benchmark checks that reader
// and floor log identical lines (same_lines), so a plan that drifts from the
// reader fails the run instead of skewing it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "support/dictionary_files.h"
#include "support/log_sinks.h"

struct str_parms;

namespace morvane::bench {

// Opens the file with fopen(path, "r") and streams it
// through a fresh expat parser exactly as they do: 1024-byte pieces read with fread straight into XML_GetBuffer,
// then XML_ParseBuffer, a final empty piece, with start and end handlers that
// do nothing. Returns false when the file cannot be opened or is not
// well-formed. Allocates the parser for the call.
bool expat_read_with_empty_handlers(const char *path);

// Builds the sets with str_parms_create and str_parms_add_str, one call per
// set and per pair, as the dictionary reader does. The sets are never
// released, as the reader's are not, so both sides leave the allocator in the
// same state.
void build_pair_sets(const std::vector<PairSet> &sets);

// One call of a reader, made from the handler of a start tag.
struct PlannedCall {
    uint32_t element;  // ordinal of the start tag, 1 for the root
    uint8_t call;      // which call; the enumerators live in floors.cpp
    int32_t number;    // the call's %d argument, or the set's slot
};

// One flag store of the configuration reader, made from the handler of a
// start tag: the flag at index, or every flag of the array when index is -1.
struct PlannedStore {
    uint32_t element;
    int32_t index;
    int32_t flag;
};

struct CallPlan {
    std::vector<PlannedCall> calls;  // in the order the reader makes them
    size_t set_slots = 0;            // dictionary: slots of the sets it creates
    std::vector<PlannedStore> stores;  // configuration: the flags it stores, in order
};

// The configuration reader's calls for parse_log_xml(module_name, mask, 51)
// on this file, from an untimed expat pass. False when the file cannot be
// read or parsed.
bool plan_config_calls(const char *path, const char *module_name, CallPlan &plan);

// Expat on the file as above, the start handler making the planned log calls.
// When mask is given (51 flags), the handler also stores the flags the reader
// stores there, after the element's calls, as the reader does; the read
// benchmarks leave it out, the reference monitor of the reload benchmark
// stores. False when the file cannot be opened or is not well-formed.
bool config_exact_floor(const char *path, const char *module_name, const CallPlan &plan,
                        int32_t *mask = nullptr);

// The dictionary reader's calls for parse_kv_xml on this file, starting from
// no section. False when the file cannot be read or parsed, or holds what
// the plan does not follow (an entry filled twice, more than 128 entries).
bool plan_dictionary_calls(const char *path, CallPlan &plan);

// The dictionary reader's calls without its decisions: its first line, the
// two section sets, a line per 1024-byte piece, and from the start handlers
// the planned lines, str_parms_create and str_parms_add_str calls. The sets
// are kept, as the reader keeps its own; when sets is given it receives them
// by slot: GRAPH_KEY, CAL_KEY, then key_list[0..127], then mod_tags[0..127]
// (null where none was created).
bool dictionary_exact_floor(const char *path, const CallPlan &plan,
                            std::vector<str_parms *> *sets = nullptr);

// Every set the reader's last complete record holds, beside the floor's, in
// the slot order above: true when each pair of sets holds the same pairs.
bool same_sets_as_record(const std::vector<str_parms *> &floor_sets, std::string &difference);

}  // namespace morvane::bench
