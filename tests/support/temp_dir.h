// SPDX-License-Identifier: Apache-2.0
// A temporary folder for test files, removed with its contents at the end,
// and the path seam pointed at files inside it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace morvane::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Creates or truncates the file and writes the content; returns its path.
    std::string write(const std::string &name, const std::string &content) const;

    // Makes a FIFO with no writer; returns its path. A blocking open of it for
    // reading waits until a writer comes.
    std::string fifo(const std::string &name) const;

  private:
    std::string path_;
};

// A regular file that opens for reading and whose every read from its start
// fails with EIO (page 0 of a process is never mapped): a read error that a
// reader must not take for the end of the file.
inline constexpr const char kReadErrorFile[] = "/proc/self/mem";

// Runs the call on a thread of its own and waits at most `timeout` for it to
// return. When it does not, a reader blocked in opening one of the FIFOs is
// released (each FIFO is opened for writing and closed again, so the reader
// sees an empty file), the thread is joined and the result is false: a test
// fails instead of hanging.
bool returns_promptly(const std::function<void()> &call, const std::vector<std::string> &fifos,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Points the library's readers and monitor at these files.
void use_files(const std::string &config, const std::string &dictionary);

// Writes content into an existing file in place (truncate and rewrite, same
// inode), the way integrators must change a watched configuration.
void rewrite_in_place(const std::string &path, const std::string &content);

// A file of the source tree, for the bundled examples.
std::string source_file(const std::string &relative);

// The whole content of a file.
std::string read_file(const std::string &path);

}  // namespace morvane::test
