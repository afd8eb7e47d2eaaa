#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_control/file_paths.h"

namespace morvane::test {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &content) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) ADD_FAILURE() << "cannot write " << full;
    return full;
}

void use_files(const std::string &config, const std::string &dictionary) {
    set_file_paths(config.c_str(), dictionary.c_str());
}

void rewrite_in_place(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) ADD_FAILURE() << "cannot rewrite " << path;
}

std::string source_file(const std::string &relative) {
    const char *root = getenv("MORVANE_SOURCE_DIR");
    return std::string(root ? root : MORVANE_SOURCE_DIR_DEFAULT) + "/" + relative;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace morvane::test
