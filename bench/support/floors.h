// The floors that the readers are measured against: the work that no reader
// of these files can avoid, done with the same platform calls.
#pragma once

#include <vector>

#include "support/dictionary_files.h"

namespace morvane::bench {

// Opens the file and streams it through a fresh expat parser exactly as the
// readers do: 1024-byte pieces read with fread straight into XML_GetBuffer,
// then XML_ParseBuffer, a final empty piece, with start and end handlers that
// do nothing. Returns false when the file cannot be opened or is not
// well-formed. Allocates the parser for the call.
bool expat_read_with_empty_handlers(const char *path);

// Builds the sets with str_parms_create and str_parms_add_str, one call per
// set and per pair, as the dictionary reader does. The sets are never
// released, as the reader's are not, so both sides leave the allocator in the
// same state.
void build_pair_sets(const std::vector<PairSet> &sets);

}  // namespace morvane::bench
