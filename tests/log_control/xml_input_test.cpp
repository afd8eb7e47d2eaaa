// SPDX-License-Identifier: Apache-2.0
// The file input of both readers on paths that are not regular files: each
// is refused at once as a file that cannot be opened, and nothing waits for
// a writer that never comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "log_control/file_paths.h"
#include "log_control/handles.h"
#include "log_control/xml_input.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Binds a Unix socket at the path, which leaves a socket file there.
std::string socket_file(const std::string &path) {
    UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_fd || path.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "no socket at " << path;
        return path;
    }
    path.copy(address.sun_path, path.size());
    if (bind(socket_fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot bind " << path;
    }
    return path;
}

struct SpecialFile {
    const char *label;
    std::function<std::string(const TempDir &)> make;
};

struct Reader {
    const char *label;
    const char *tag;
    const char *parse_label;
    bool reads_dictionary;
};

void PrintTo(const SpecialFile &c, std::ostream *os) { *os << c.label; }
void PrintTo(const Reader &c, std::ostream *os) { *os << c.label; }

class NotARegularFile
    : public ::testing::TestWithParam<std::tuple<Reader, SpecialFile>> {
  protected:
    TempDir dir_;
    LogCapture log_;
};

TEST_P(NotARegularFile, IsAFileThatCannotBeOpened) {
    const Reader &reader = std::get<0>(GetParam());
    const SpecialFile &special = std::get<1>(GetParam());
    const std::string path = special.make(dir_);
    const std::string regular = dir_.write("regular.xml", "<d/>");
    if (reader.reads_dictionary) {
        use_files(regular, path);
    } else {
        use_files(path, regular);
    }
    log_.clear();

    int32_t status = 0;
    std::array<int32_t, HAL_MOD_FILE_COUNT> mask{};
    ASSERT_TRUE(returns_promptly(
        [&] {
            status = reader.reads_dictionary ? parse_kv_xml()
                                             : parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT);
        },
        {path}));
    EXPECT_EQ(status, -19);
    EXPECT_THAT(log_.lines(), Contains(LogLine{3, reader.tag, std::string(reader.parse_label) +
                                                                  ": Failed to open file " + path}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    ::testing::Combine(
        ::testing::Values(Reader{"configuration", "log_xml_parser", "parse_log_xml", false},
                          Reader{"dictionary", "kv_xml_parser", "parse_kv_xml", true}),
        ::testing::Values(
            SpecialFile{"fifo", [](const TempDir &dir) { return dir.fifo("fifo.xml"); }},
            SpecialFile{"directory", [](const TempDir &dir) { return dir.path(); }},
            SpecialFile{"device", [](const TempDir &) { return std::string("/dev/null"); }},
            SpecialFile{"socket",
                        [](const TempDir &dir) { return socket_file(dir.file("socket.xml")); }},
            // A link is followed: what counts is the file it leads to.
            SpecialFile{"link_to_a_fifo",
                        [](const TempDir &dir) {
                            const std::string link = dir.file("link.xml");
                            EXPECT_EQ(symlink(dir.fifo("fifo.xml").c_str(), link.c_str()), 0);
                            return link;
                        }})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// Each reader's own rule for a read error, which its piece logging does not
// decide: the configuration reader ends its input there, silently; the
// dictionary reader fails with -EIO.
TEST(ReadError, EndsTheConfigurationInputAndFailsTheDictionary) {
    TempDir dir;
    const std::string regular = dir.write("regular.xml", "<d/>");
    LogCapture log;

    use_files(kReadErrorFile, regular);
    std::array<int32_t, HAL_MOD_FILE_COUNT> mask{};
    EXPECT_EQ(parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT), -22);
    EXPECT_THAT(log.texts("log_xml_parser"),
                ElementsAre("parse_log_xml: XML_ParseBuffer failed, err 3"));

    log.clear();
    use_files(regular, kReadErrorFile);
    EXPECT_EQ(parse_kv_xml(), -5);
    EXPECT_THAT(log.texts("kv_xml_parser"),
                ElementsAre("parse_kv_xml:  E", "parse_kv_xml: fread failed, bytes read = 0"));
}

// The path seam keeps its copies in fixed buffers (no destructor to run at
// exit): a path too long for them is not cut to another file's name, it
// names no file, so both readers fail to open as they would on the long
// path itself; a path that fits is read again.
TEST(PathSeam, PathTooLongForItsBufferNamesNoFile) {
    TempDir dir;
    const std::string config = dir.write("config.xml", "<c/>");
    const std::string dictionary = dir.write("dictionary.xml", "<d/>");
    // The longest path that fits names the file (slashes repeat freely);
    // cut to the buffer, the one too long would name it too.
    const std::string longest = std::string(kMaxPathSize - 1 - config.size(), '/') + config;
    const std::string too_long = longest + ".more";
    LogCapture log;
    std::array<int32_t, HAL_MOD_FILE_COUNT> mask{};

    EXPECT_FALSE(set_file_paths(too_long.c_str(), too_long.c_str()));
    EXPECT_EQ(parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT), -19);
    EXPECT_EQ(parse_kv_xml(), -19);
    EXPECT_THAT(log.texts("log_xml_parser"), Contains("parse_log_xml: Failed to open file "));

    EXPECT_TRUE(set_file_paths(longest.c_str(), dictionary.c_str()));
    EXPECT_EQ(strlen(config_path()), kMaxPathSize - 1);
    EXPECT_EQ(parse_log_xml("hal", mask.data(), HAL_MOD_FILE_COUNT), 0);
    EXPECT_EQ(parse_kv_xml(), 0);
}

// Both forms of the open give a close-on-exec descriptor that reads the
// whole file; O_NONBLOCK, left set, changes nothing in reading it.
TEST(OpenRegularFile, OpensARegularFileCloseOnExec) {
    TempDir dir;
    const std::string path = dir.write("regular.xml", "<d/>");

    UniqueFd fd = open_regular_fd(path.c_str());
    ASSERT_TRUE(fd);
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char text[8] = {};
    EXPECT_EQ(read(fd.get(), text, sizeof(text)), 4);
    EXPECT_STREQ(text, "<d/>");
    EXPECT_EQ(read(fd.get(), text, sizeof(text)), 0);

    UniqueFile file = open_regular_file(path.c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(fcntl(fileno(file.get()), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    char streamed[8] = {};
    EXPECT_EQ(fread(streamed, 1, sizeof(streamed), file.get()), 4u);
    EXPECT_STREQ(streamed, "<d/>");
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithItsErrno) {
    TempDir dir;
    struct Case {
        const char *label;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"missing", dir.file("missing.xml"), ENOENT},
        {"directory", dir.path(), EISDIR},
        {"fifo", dir.fifo("fifo.xml"), EINVAL},
        {"device", "/dev/null", EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        errno = 0;
        EXPECT_FALSE(open_regular_fd(c.path.c_str()));
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_FALSE(open_regular_file(c.path.c_str()));
        EXPECT_EQ(errno, c.error);
    }
}

}  // namespace
}  // namespace morvane::test
