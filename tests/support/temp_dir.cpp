// SPDX-License-Identifier: Apache-2.0
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "log_control/file_paths.h"

namespace morvane::test {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern then holds the real folder
    // name.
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

std::string TempDir::fifo(const std::string &name) const {
    const std::string full = file(name);
    if (mkfifo(full.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << full;
    return full;
}

bool returns_promptly(const std::function<void()> &call, const std::vector<std::string> &fifos,
                      std::chrono::milliseconds timeout) {
    std::packaged_task<void()> task(call);
    std::future<void> returned = task.get_future();
    std::thread caller(std::move(task));
    const bool in_time = returned.wait_for(timeout) == std::future_status::ready;
    // The second wait starts after the first: with a 10 s timeout, the run ends about 20 s after
    // the call began.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    // A late call must still finish before join(). The FIFOs are released again every 100 ms
    // because a reader may reach the next one only after leaving the first.
    while (returned.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // O_RDWR opens a FIFO without waiting for a reader; closing it then
        // ends the file for the reader that was waiting.
        for (const std::string &fifo : fifos) {
            const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            if (writer != -1) close(writer);
        }
        if (std::chrono::steady_clock::now() > give_up) {
            // Blocked on something else: end the test run rather than hang.
            fprintf(stderr, "the call still blocks after its FIFO was released\n");
            abort();
        }
    }
    caller.join();
    return in_time;
}

void use_files(const std::string &config, const std::string &dictionary) {
    set_file_paths(config.c_str(), dictionary.c_str());
}

void rewrite_in_place(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Without the flush, an error in content still buffered would come after the check.
    out.flush();
    if (!out) ADD_FAILURE() << "cannot rewrite " << path;
}

std::string source_file(const std::string &relative) {
    // The environment variable, when set, wins over the path compiled in.
    const char *root = getenv("MORVANE_SOURCE_DIR");
    return std::string(root ? root : MORVANE_SOURCE_DIR_DEFAULT) + "/" + relative;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace morvane::test
