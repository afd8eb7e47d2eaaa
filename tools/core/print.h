// SPDX-License-Identifier: Apache-2.0
// The printer of morvanectl's text: every byte that another process or a
// file gave reaches the terminal escaped, so that no such byte can end a
// line, move the cursor or send the terminal a command.
//
//   print_out("process %d (%s) reads %s\n", pid, comm.c_str(), path.c_str());
//   print_err("morvanectl: %s: %s\n", path.c_str(), reason.c_str());
//
// The format is the tool's own text and is written as it is; every %s
// argument is data and is written escaped (escaped()). Text of the tool's
// own that holds line breaks goes in the format, or through write_own().
//
// The escapes, each unambiguous:
//   \n \t \r    a line feed, a tab, a carriage return
//   \e          the escape character (0x1b), which starts terminal commands
//   \\          a backslash
//   \xHH        any other control byte (0x00-0x1f, 0x7f), a byte that is not
//               part of valid UTF-8, and each byte of a C1 control
//               (U+0080-U+009F) or of a bidirectional override or isolate
//               (U+202A-U+202E, U+2066-U+2069), which reorder what the
//               terminal shows
// Everything else, valid UTF-8 included, is written as it is.
//
// Writes that fail (a full disk, a closed pipe) are remembered by the stream;
// the entry ends the command with exit status 1 and a message when stdout
// or stderr could not be written (finish_output()).
#pragma once

#include <stdio.h>

#include <string>
#include <string_view>

namespace morvanectl {

// The length of the valid UTF-8 sequence of two to four bytes at `at`, with
// its code point; 0 when the bytes there are none (a byte below 0x80 is not
// looked at: the caller handles ASCII).
size_t utf8_sequence(std::string_view text, size_t at, char32_t *code);

// The text with the escapes above.
std::string escaped(std::string_view bytes);

// printf to the stream, with every %s argument escaped. Takes the
// conversions d i u x X o c s p f e g a m and %%, with flags, width,
// precision (also *) and the length modifiers hh h l ll z j t L. At a
// conversion it does not take (%n, %1$d) it writes the rest of the format as
// it is and takes no further argument.
void print_to(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_err(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The tool's own text, as it is (its help, a JSON document).
void write_own(FILE *stream, std::string_view text);

// Flushes stdout and stderr. When either could not be written, says so on
// stderr (where it still can) and returns 1; else returns `status`.
int finish_output(int status);

}  // namespace morvanectl
