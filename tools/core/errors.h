// SPDX-License-Identifier: Apache-2.0
// The one-line error reports every command gives, with their exit statuses.
#pragma once

#include <stdint.h>

#include <string>

#include "tools/support/command_line.h"

namespace morvanectl {

// "morvanectl COMMAND: MESSAGE (see 'morvanectl COMMAND --help')"; returns 2.
int usage_error(const CommandLine &command_line, const std::string &message);

// "morvanectl: PATH: REASON"; returns 1.
int file_error(const std::string &path, const std::string &reason);

// Checks that the file can be opened for reading; reports it and returns 1
// when it cannot, else 0.
int check_readable(const std::string &path);

// Reports a failing status of the library's readers for the file; returns 1.
int reader_failure(const std::string &path, int32_t status);

// The reason reader_failure reports, without the path.
std::string reader_failure_reason(const std::string &path, int32_t status);

// The same for a document read into memory (read_document's status).
std::string document_failure_reason(const std::string &text, int32_t status);

}  // namespace morvanectl
