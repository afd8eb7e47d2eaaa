// SPDX-License-Identifier: Apache-2.0
// Scratch files for the benchmarks, and the documents they read.
//
//   std::string path = scratch_file("typical.xml");
//   write_file(path, typical_config());
//
// The generators write what an integrator would: configuration files that
// switch the files of `halModFiles` per file or per module.
#pragma once

#include <stddef.h>

#include <string>

namespace morvane::bench {

// A path inside this process's scratch folder, which is removed at exit.
std::string scratch_file(const std::string &name);

// Creates or truncates the file and writes the content; false on failure.
bool write_file(const std::string &path, const std::string &content);

// The whole content of a file ("" when it cannot be read).
std::string read_whole_file(const std::string &path);

// Size of a file in bytes, 0 when it does not exist.
size_t file_size(const std::string &path);

// Point the library's readers at a file, keeping the other path in force.
void use_config_file(const std::string &path);
void use_dictionary_file(const std::string &path);

// ---- Dynamic log configuration -------------------------------------------

// Both modules per file, every file of the table once, and a third vendor
// module switched as a whole: about 60 elements, a few KiB.
std::string typical_config();

// Both modules switched as a whole; their file elements are then ignored.
std::string module_wide_config();

// A module element at the very end of a generated file that sets one file.
struct LastElement {
    const char *module;  // "hal" or "ryn"
    int row;             // the file's row in halModFiles
    bool enable;
};

// Writes, in pieces, a per-file configuration of at least min_bytes: "hal"
// and "ryn" modules in turn, eight files each, rotating over the table. When
// last is given, the rotation leaves its row out and one more module at the
// very end sets that file, so a reader has to reach the end of the file to
// see it and nothing earlier in the file moves its flag.
bool write_per_file_config(const std::string &path, size_t min_bytes,
                           const LastElement *last = nullptr);

}  // namespace morvane::bench
