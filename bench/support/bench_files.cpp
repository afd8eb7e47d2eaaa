// SPDX-License-Identifier: Apache-2.0
#include "support/bench_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "morvane.h"

namespace morvane::bench {
namespace {

// The process's scratch folder, made on first use and removed with its
// contents when the program ends.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern holds the
        // real folder name only after the call.
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        // With an error_code, a file system error during removal is dropped instead of thrown out
        // of a destructor, which would terminate the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

const ScratchDir &scratch_dir() {
    // Built on the first call and destroyed by the exit handlers. A child forked after that call
    // shares the folder, so running those handlers in the child would delete the parent's files.
    static const ScratchDir dir;
    return dir;
}

// Table rows by module: the "hal" files are rows 0 to 33, the "ryn" files 34
// to 50.
constexpr int kFirstRynRow = 34;

void append_file_element(std::string &out, int row, bool enable) {
    out += "    <file name=\"";
    out += halModFiles[row].file_name;
    out += enable ? "\" log_enable=\"true\"/>\n" : "\" log_enable=\"false\"/>\n";
}

void append_module(std::string &out, const char *name, const char *mode, int first_row,
                   int end_row) {
    out += "  <module name=\"";
    out += name;
    out += "\" log_mode=\"";
    out += mode;
    out += "\">\n";
    // end_row is excluded. The table row decides the flag, not the position in the module: a
    // module starting at row 34 has its first enabled file at row 36.
    for (int row = first_row; row < end_row; ++row) append_file_element(out, row, row % 3 == 0);
    out += "  </module>\n";
}

constexpr const char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dynamic_log>\n";
constexpr const char kFooter[] = "</dynamic_log>\n";

}  // namespace

std::string scratch_file(const std::string &name) { return scratch_dir().path() + "/" + name; }

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream buffers, so a write error may show only at the flush. A failed open also ends up
    // here as false, because the stream keeps its failed state.
    return static_cast<bool>(out.flush());
}

std::string read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

size_t file_size(const std::string &path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // On an error the library call returns the largest value of its type, which must not pass for
    // a size. An empty file gives 0 too.
    return error ? 0 : static_cast<size_t>(size);
}

void use_config_file(const std::string &path) {
    // set_file_paths takes both paths at once, so the one to keep is copied first and passed back
    // unchanged.
    const std::string dictionary = dictionary_path();
    set_file_paths(path.c_str(), dictionary.c_str());
}

void use_dictionary_file(const std::string &path) {
    const std::string config = config_path();
    set_file_paths(config.c_str(), path.c_str());
}

std::string typical_config() {
    std::string out = kHeader;
    append_module(out, "hal", "FILE", 0, kFirstRynRow);
    append_module(out, "ryn", "FILE", kFirstRynRow, HAL_MOD_FILE_COUNT);
    append_module(out, "vendor", "MOD", 0, 5);
    out += kFooter;
    return out;
}

std::string module_wide_config() {
    std::string out = kHeader;
    append_module(out, "hal", "MOD", 0, kFirstRynRow);
    append_module(out, "ryn", "MOD", kFirstRynRow, HAL_MOD_FILE_COUNT);
    out += kFooter;
    return out;
}

bool write_per_file_config(const std::string &path, size_t min_bytes, const LastElement *last) {
    UniqueFile file(fopen(path.c_str(), "w"));
    if (!file) return false;
    constexpr int kFilesPerModule = 8;
    size_t written = 0;
    auto put = [&](const std::string &text) {
        written += text.size();
        return fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    };
    if (!put(kHeader)) return false;
    std::string block;
    int hal_row = 0;
    int ryn_row = kFirstRynRow;
    // The size is tested only between modules, so the last one is completed even when it passes
    // min_bytes. With min_bytes no larger than the header, no rotating module is written.
    for (bool hal_turn = true; written < min_bytes; hal_turn = !hal_turn) {
        block.clear();
        // Each module takes the next eight files of its own rows, wrapping.
        int &row = hal_turn ? hal_row : ryn_row;
        const int first = hal_turn ? 0 : kFirstRynRow;
        const int end = hal_turn ? kFirstRynRow : HAL_MOD_FILE_COUNT;
        auto advance = [&] { row = row + 1 < end ? row + 1 : first; };
        block += hal_turn ? "  <module name=\"hal\" log_mode=\"FILE\">\n"
                          : "  <module name=\"ryn\" log_mode=\"FILE\">\n";
        for (int i = 0; i < kFilesPerModule; ++i) {
            // One step is enough, since only one row is left out. If that row is the last of its
            // range, advance wraps to the first.
            if (last != nullptr && row == last->row) advance();
            // The position counts as well as the row, so a file's flag can change when the
            // rotation returns to it. Without last, row 0 is enabled at i = 0 in the first hal
            // module, but in the fifth, which starts at row 32, it comes at i = 2 and is disabled.
            append_file_element(block, row, (row + i) % 3 == 0);
            advance();
        }
        block += "  </module>\n";
        if (!put(block)) return false;
    }
    if (last != nullptr) {
        block = std::string("  <module name=\"") + last->module + "\" log_mode=\"FILE\">\n";
        append_file_element(block, last->row, last->enable);
        block += "  </module>\n";
        if (!put(block)) return false;
    }
    if (!put(kFooter)) return false;
    return fflush(file.get()) == 0;
}

}  // namespace morvane::bench
