// SPDX-License-Identifier: Apache-2.0
// Checks that turn a file the tool cannot use into the reason for its one
// error line. The library's readers only report a status; these name the
// cause (the system's error text, or where the document breaks).
#pragma once

#include <string>

namespace morvanectl {

// Why the file cannot be opened for reading as a regular file ("No such file
// or directory", "is a directory"); empty when it can.
std::string unreadable_reason(const std::string &path);

// Where and why the library's reader finds the file not a well-formed XML
// document, such as "line 4, column 9: mismatched tag"; empty when it reads
// it whole (or cannot open it). One read of the file by the library's reader.
std::string xml_fault(const std::string &path);

// The same for a document in memory, such as a file read with read_bounded.
std::string xml_fault_in_text(const std::string &text);

}  // namespace morvanectl
