// A temporary folder for test files, removed with its contents at the end,
// and the path seam pointed at files inside it.
#pragma once

#include <string>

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

  private:
    std::string path_;
};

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
