// The floors that the readers are measured against: the work that no reader
// of these files can avoid, done with the same platform calls.
#pragma once

#include <stddef.h>

#include <vector>

#include "support/dictionary_files.h"
#include "support/log_sinks.h"

namespace morvane::bench {

// Opens the file and streams it through a fresh expat parser exactly as the
// readers do: 1024-byte pieces read with fread straight into XML_GetBuffer,
// then XML_ParseBuffer, a final empty piece, with start and end handlers that
// do nothing. Returns false when the file cannot be opened or is not
// well-formed. Allocates the parser for the call.
bool expat_read_with_empty_handlers(const char *path);

// The number of elements in the file's document (start tags), or 0 when it
// cannot be read.
size_t count_elements(const char *path);

// As expat_read_with_empty_handlers, but the start handler makes the log
// calls, spread evenly over the document's elements, where the reader's
// handlers make theirs; whatever is left is sent after the last piece.
// element_count is count_elements(path).
bool expat_read_logging_in_handlers(const char *path, const std::vector<LoggedLine> &lines,
                                    size_t element_count);

// Builds the sets with str_parms_create and str_parms_add_str, one call per
// set and per pair, as the dictionary reader does. The sets are never
// released, as the reader's are not, so both sides leave the allocator in the
// same state.
void build_pair_sets(const std::vector<PairSet> &sets);

}  // namespace morvane::bench
