// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets: the input becomes a file that the readers open
// by path, and every line the library logs is checked as it is written.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace morvane::fuzz {

// An in-memory file, created on first use; its path opens it from the start.
const char *input_path();

// Replaces the in-memory file's content with the input.
void write_input(const uint8_t *bytes, size_t size);

// Installs a logger that drops every line after checking that it carries one
// of the library's priorities and tags (or the tag of libcutils, whose set
// dump writes the pairs itself); any other line aborts the run.
void install_checking_logger();

// Lines seen with this tag since the logger was installed.
size_t lines_with_tag(const char *tag);

// The text of the last line with the library's dictionary tag.
const char *last_dictionary_line();

// Reports a broken promise of the library and aborts, so that libFuzzer
// keeps the input that caused it.
[[noreturn]] void fail(const char *what);

}  // namespace morvane::fuzz
