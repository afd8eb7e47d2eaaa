// The floors that the readers are measured against: the work that no reader
// of these files can avoid, done with the same platform calls.
#pragma once

namespace morvane::bench {

// Opens the file and streams it through a fresh expat parser exactly as the
// readers do: 1024-byte pieces read with fread straight into XML_GetBuffer,
// then XML_ParseBuffer, a final empty piece, with start and end handlers that
// do nothing. Returns false when the file cannot be opened or is not
// well-formed. Allocates the parser for the call.
bool expat_read_with_empty_handlers(const char *path);

}  // namespace morvane::bench
