// SPDX-License-Identifier: Apache-2.0
// The in-place edit against a program that writes the file without the
// lock: at each point of the edit where such a write can land, the edit
// neither cuts that program's text nor claims its own text is there. The
// other write is made at the edit's own step points, so the race is the
// same in every run.
#include "tools/config/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace morvane::test {
namespace {

using morvanectl::FileState;
using morvanectl::LockedFile;
using morvanectl::WriteStep;

const std::string kOld = "<audio_dynamic_log>\n    <module name=\"hal\" log_mode=\"FILE\"/>\n"
                         "</audio_dynamic_log>\n";
// Longer than the old text, and shorter.
const std::string kLonger = "<audio_dynamic_log>\n    <module name=\"hal\" log_mode=\"FILE\">\n"
                            "        <file name=\"usb.c\" log_enable=\"true\"/>\n    </module>\n"
                            "</audio_dynamic_log>\n";
const std::string kShorter = "<audio_dynamic_log/>\n";
// Another program's text, longer than all of them.
const std::string kOther = "<audio_dynamic_log>\n<!-- " + std::string(400, 'x') +
                           " -->\n    <module name=\"ryn\" log_mode=\"MOD\"/>\n"
                           "</audio_dynamic_log>\n";

struct OtherWrite {
    WriteStep at;
    std::string path;
    bool done = false;
};

// The other program: opens the file itself, as `cat other > file` does.
void write_other(WriteStep step, void *user) {
    auto *other = static_cast<OtherWrite *>(user);
    if (step != other->at || other->done) return;
    other->done = true;
    const int fd = open(other->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kOther.data(), kOther.size()), static_cast<ssize_t>(kOther.size()));
    close(fd);
}

struct RaceCase {
    const char *name;
    WriteStep at;
    const std::string *new_text;
    bool same_text;  // rewrite_same_text instead of replace_text
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class LockedFileRaceTest : public ::testing::TestWithParam<RaceCase> {
  protected:
    void TearDown() override { morvanectl::set_write_step_hook(nullptr, nullptr); }
    TempDir dir_;
};

TEST_P(LockedFileRaceTest, NeverCutsNorClaimsAnotherWritersText) {
    const RaceCase &c = GetParam();
    const std::string path = dir_.write("config.xml", kOld);
    LockedFile file;
    ASSERT_EQ(morvanectl::lock_and_read(path, morvanectl::Access::kReadWrite, file), "");
    OtherWrite other{c.at, path};
    morvanectl::set_write_step_hook(write_other, &other);
    const morvanectl::WriteResult result =
        c.same_text ? rewrite_same_text(file) : replace_text(file, *c.new_text);
    ASSERT_TRUE(other.done) << "the edit never reached the step";
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.state, FileState::kOtherWriter);
    EXPECT_EQ(read_file(path), kOther);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LockedFileRaceTest,
    ::testing::Values(
        // Between the read under the lock and the write: nothing is written.
        RaceCase{"BeforeWriteLonger", WriteStep::kBeforeWrite, &kLonger, false},
        RaceCase{"BeforeWriteShorter", WriteStep::kBeforeWrite, &kShorter, false},
        RaceCase{"BeforeSameText", WriteStep::kBeforeWrite, &kOld, true},
        // Over the text just written: found, and never cut to the edit's
        // length (a shorter edit keeps its padding).
        RaceCase{"AfterWriteLonger", WriteStep::kAfterWrite, &kLonger, false},
        RaceCase{"AfterWriteShorter", WriteStep::kAfterWrite, &kShorter, false},
        RaceCase{"AfterSameText", WriteStep::kAfterWrite, &kOld, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Without another writer, each edit holds its text, a shorter one followed
// by spaces to the old length; the padding an edit finds is laid again, not
// added to, so a longer edit after it holds its text exactly.
TEST(LockedFileTest, AloneTheFileHoldsTheNewTextAndPaddingNeverAddsUp) {
    TempDir dir;
    const std::string path = dir.write("config.xml", kOld);
    struct Step {
        const std::string *text;
        FileState state;
        std::string file;
    };
    const std::string shorter_padded = kShorter + std::string(kOld.size() - kShorter.size(), ' ');
    for (const Step &step : {Step{&kShorter, FileState::kNewPadded, shorter_padded},
                             Step{&kOld, FileState::kNewText, kOld},
                             Step{&kShorter, FileState::kNewPadded, shorter_padded},
                             Step{&kLonger, FileState::kNewText, kLonger}}) {
        LockedFile file;
        ASSERT_EQ(morvanectl::lock_and_read(path, morvanectl::Access::kReadWrite, file), "");
        // The edit of what the file holds: its padding with it.
        const std::string edited = *step.text + std::string(file.text.size() -
                                                            file.text.find_last_not_of(' ') - 1,
                                                            ' ');
        const morvanectl::WriteResult result = replace_text(file, edited);
        EXPECT_EQ(result.error, 0);
        EXPECT_EQ(result.state, step.state);
        EXPECT_EQ(read_file(path), step.file);
    }
}

}  // namespace
}  // namespace morvane::test
