// SPDX-License-Identifier: Apache-2.0
// Checks that turn a file the tool cannot use into the reason for its one
// error line. The library's readers only report a status; these name the
// cause (the system's error text, or where the document breaks).
#pragma once

#include <stdint.h>

#include <string>

namespace morvanectl {

// Where and why the library's reader finds the file not a well-formed XML
// document, such as "line 4, column 9: mismatched tag"; empty when it reads
// it whole (or cannot open it). One read of the file by the library's reader.
std::string xml_fault(const std::string &path);

// The same for a document in memory, such as a file read with read_bounded.
std::string xml_fault_in_text(const std::string &text);

// Reports a failing status of the library's readers for the file; returns 1.
int reader_failure(const std::string &path, int32_t status);

// The reason reader_failure reports, without the path.
std::string reader_failure_reason(const std::string &path, int32_t status);

// The same for a document read into memory (read_document's status).
std::string document_failure_reason(const std::string &text, int32_t status);

}  // namespace morvanectl
