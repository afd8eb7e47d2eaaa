// SPDX-License-Identifier: Apache-2.0
// Editing a file in place without ever leaving it cut or empty.
//
//   LockedFile file;
//   if (const std::string error = lock_and_read(path, Access::kReadWrite, file);
//       !error.empty()) ...
//   const WriteResult result = replace_text(file, new_text);
//
// The file keeps its inode (an inotify watch on it keeps working) and every
// state a reader can find between two system calls is a complete document:
// the new text goes out in one write, padded with trailing spaces to at least
// the old length, so the file never shrinks under the old text, and it is
// made durable. The padding stays (spaces after the root element are part of
// no value): no edit ever cuts the file, so none can cut another writer's
// text; an edit drops the padding it finds before it pads again, so the file
// is never longer than its longest text. A second editor waits on the
// advisory lock, so two edits never interleave and neither is lost.
//
// A program that writes the file without the lock is found, not overwritten
// blindly: right before the write the file must still hold the text read
// under the lock (its size, then its bytes), and right after it the text
// written; otherwise nothing more is written, and the result says that
// another program wrote the file meanwhile. What remains is the time
// between the first check and the write (microseconds), which no advisory
// lock can close against a writer that ignores it.
#pragma once

#include <string>

#include "morvane_seams.h"
#include "tools/core/untrusted_file.h"

namespace morvanectl {

struct LockedFile {
    morvane::UniqueFd fd;  // open as asked, locked: exclusively to write, shared to read
    std::string text;      // the whole content, read under the lock
};

// Opens an existing regular file (never creates one) with open_untrusted,
// takes a flock on it (exclusive for kReadWrite, shared for kRead), waiting
// for another holder, and reads it, at most kMaxConfigBytes. Refuses a
// symbolic link at the path, anything but a regular file, and a file with
// more than one hard link, each in words that say what is there. "" or the
// reason, e.g. "cannot open for writing: Permission denied", "is a symbolic
// link to other.xml: edits only the file itself, ...".
std::string lock_and_read(const std::string &path, Access access, LockedFile &file);

// What the file holds after replace_text().
enum class FileState {
    kUnchanged,    // the old text, exactly
    kNewText,      // the new text, exactly
    kNewPadded,    // the new text followed by white space (a complete document)
    kNotDurable,   // the new text, but the system could not confirm it is on disk
    kUnknown,      // a write stopped part-way and the old text could not be put back
    kOtherWriter,  // another program wrote the file meanwhile: left as it is, never cut
};

struct WriteResult {
    int error = 0;  // 0, or the errno value of the step that failed
    FileState state = FileState::kUnchanged;
};

// Replaces the text in place. Writes nothing when the text is the same.
WriteResult replace_text(LockedFile &file, const std::string &text);

// Writes the text the file holds over itself, in one write from the start:
// no byte changes, but the file is modified, so that a library watching it
// reloads.
WriteResult rewrite_same_text(LockedFile &file);

// The file's whole content now, through the locked descriptor (another fd
// of the same file would wait on the lock this one holds), at most
// kMaxConfigBytes. "" or the reason it cannot be read ("is more than 16 MiB").
std::string read_again(const LockedFile &file, std::string *text);

// "the file is unchanged", "the file holds the new text", ...
const char *state_words(FileState state);

// Where replace_text() lets a test run another program's write: before its
// check of the old text, and after its write. The race is driven at each
// point without timing.
enum class WriteStep { kBeforeWrite, kAfterWrite };
using WriteStepHook = void (*)(WriteStep step, void *user);
// Installs the hook (nullptr: none). For tests; not thread-safe.
void set_write_step_hook(WriteStepHook hook, void *user);

}  // namespace morvanectl
