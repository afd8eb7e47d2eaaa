// SPDX-License-Identifier: Apache-2.0
// The library's account of itself, as it writes it while it works: the
// registry, each module's last read, the monitor and its watch, the reload
// count and the dictionary's read. Every case runs the real lifecycle calls
// on real files; waits are on the account's own counts, bounded.
#include <errno.h>
#include <expat.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_control/account.h"
#include "log_control/lifecycle.h"
#include "log_control/monitor_support.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern "C" morvane::Account morvane_account_record;

namespace morvane::test {
namespace {

constexpr const char kConfig[] = R"(<audio_dynamic_log>
    <module name="hal" log_mode="FILE"><file name="audio_hw.c" log_enable="true"/></module>
</audio_dynamic_log>
)";

MonitorState monitor_state(const Account &account) {
    return static_cast<MonitorState>(account.monitor_state);
}
WatchState watch_state(const Account &account) {
    return static_cast<WatchState>(account.watch_state);
}

void register_module(std::string name) { register_for_dynamic_logging(name.data()); }

// Waits until the account shows more than `reloads` finished reloads.
bool wait_for_reload(uint32_t reloads) {
    return wait_until([reloads] { return account_snapshot().reloads > reloads; });
}

class AccountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = dir_.file("config.xml");
        use_files(config_, source_file("examples/dravix.xml"));
    }
    void TearDown() override { morvane_deinit(); }

    // Starts and waits until the monitor waits in poll.
    void start() {
        morvane_init();
        ASSERT_TRUE(wait_until_monitor_waits());
    }

    TempDir dir_;
    LogCapture log_;
    std::string config_;
};

TEST_F(AccountTest, FreshRecordCarriesItsIdentityAndNothingElse) {
    const Account account = account_snapshot();
    EXPECT_EQ(account.magic, kAccountMagic);
    EXPECT_EQ(memcmp(&account.magic, "MVAC", 4), 0);
    EXPECT_EQ(account.layout_version, kAccountLayoutVersion);
    EXPECT_EQ(account.size, sizeof(Account));
    EXPECT_EQ(account.generation % 2, 0u);
    EXPECT_EQ(account.module_count, 0u);
    EXPECT_EQ(monitor_state(account), MonitorState::kNeverStarted);
    EXPECT_EQ(watch_state(account), WatchState::kNone);
    EXPECT_EQ(account.reloads, 0u);
    EXPECT_EQ(account.dictionary_reads, 0u);
    EXPECT_EQ(account.flag_count, static_cast<uint32_t>(HAL_MOD_FILE_COUNT));
    // Loaded with a check that holds: a reader may copy it before any call.
    EXPECT_TRUE(account_copy_is_whole(account));
}

// Where a tool finds the flags and the dictionary: the addresses the
// library's own code stores to, recorded by its first write.
TEST_F(AccountTest, RecordsTheAddressesTheLibraryUses) {
    register_module("hal");
    const Account account = account_snapshot();
    EXPECT_EQ(joined(account.flags_address_low, account.flags_address_high),
              reinterpret_cast<uintptr_t>(hal_log_mask));
    EXPECT_EQ(joined(account.data_address_low, account.data_address_high),
              reinterpret_cast<uintptr_t>(&data));
    EXPECT_TRUE(account_copy_is_whole(account));
}

// A copy that takes any word from another write than the rest is refused,
// whichever word it is, the check's own and the count included.
TEST_F(AccountTest, CheckRefusesEveryCopyThatMixesTwoWrites) {
    register_module("hal");
    const Account before = account_snapshot();
    register_module("ryn");
    const Account after = account_snapshot();
    ASSERT_TRUE(account_copy_is_whole(before));
    ASSERT_TRUE(account_copy_is_whole(after));
    uint32_t words_before[sizeof(Account) / 4];
    uint32_t words_after[sizeof(Account) / 4];
    memcpy(words_before, &before, sizeof(before));
    memcpy(words_after, &after, sizeof(after));
    int differing = 0;
    for (size_t word = 0; word < std::size(words_before); ++word) {
        if (words_before[word] == words_after[word]) continue;
        ++differing;
        // One word of the later write in the earlier copy, and the reverse.
        for (const bool later_word : {true, false}) {
            uint32_t mixed[std::size(words_before)];
            memcpy(mixed, later_word ? words_before : words_after, sizeof(mixed));
            mixed[word] = later_word ? words_after[word] : words_before[word];
            Account copy;
            memcpy(&copy, mixed, sizeof(copy));
            EXPECT_FALSE(account_copy_is_whole(copy)) << "word " << word << " of the "
                                                       << (later_word ? "later" : "earlier");
        }
    }
    // The count, the check's two words, the module count and the new name.
    EXPECT_GE(differing, 5);
}

// A copy of the live record made as a reader in another process may make
// it: word by word, last word first, no lock, each word one relaxed load.
Account racy_copy_of_the_record() {
    uint32_t words[sizeof(Account) / 4];
    const auto *live = reinterpret_cast<const uint32_t *>(&morvane_account_record);
    for (size_t word = std::size(words); word-- > 0;) {
        words[word] = __atomic_load_n(&live[word], __ATOMIC_RELAXED);
    }
    Account copy;
    memcpy(&copy, words, sizeof(copy));
    return copy;
}

// A writer that never stops, and such copies: each copy the check accepts is
// one the writer left whole (its error word is the number of the write that
// its count says ended last), and the others are refused. After the writer,
// the copy is whole.
TEST_F(AccountTest, CopiesMadeWhileAWriterRunsAreWholeOrRefused) {
    const uint32_t start = account_snapshot().generation;
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (int32_t write = 1; !stop.load(std::memory_order_relaxed); ++write) {
            account_note_monitor(MonitorState::kNeverStarted, write);
        }
    });
    // Copies begin once the writer has: it then writes until they end.
    ASSERT_NE(account_wait_past(start, std::chrono::steady_clock::now() + std::chrono::seconds(10))
                  .generation,
              start);
    int accepted = 0;
    int refused = 0;
    for (int read = 0; read < 20000; ++read) {
        const Account copy = racy_copy_of_the_record();
        if (!account_copy_is_whole(copy)) {
            ++refused;
            continue;
        }
        ++accepted;
        if (static_cast<uint32_t>(copy.monitor_error) != (copy.generation - start) / 2) {
            ADD_FAILURE() << "copy " << read << " has the error word of write "
                          << copy.monitor_error << " and the count of write "
                          << (copy.generation - start) / 2;
            break;
        }
    }
    stop = true;
    writer.join();
    // Whether any copy made during the writes was whole depends on how the
    // threads were scheduled; once the writer has ended, every copy is, and
    // it carries the writer's last write.
    const Account settled = racy_copy_of_the_record();
    ASSERT_TRUE(account_copy_is_whole(settled));
    EXPECT_EQ(static_cast<uint32_t>(settled.monitor_error), (settled.generation - start) / 2);
    account_note_monitor(MonitorState::kNeverStarted, 0);
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
}

// What a start records for the module's read, by what lies at the path.
struct ReadCase {
    const char *name;
    const char *content;  // null: nothing at the path; "/": a folder
    int32_t status;
    int32_t error;
    uint32_t xml_error;
    uint32_t line;
    uint32_t column;
};
// By name: gtest's byte dump would read the padding after `name`.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class AccountReadTest : public AccountTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AccountReadTest, StartRecordsTheReadsResult) {
    const ReadCase &c = GetParam();
    if (c.content != nullptr && strcmp(c.content, "/") == 0) {
        ASSERT_EQ(mkdir(config_.c_str(), 0755), 0);
    } else if (c.content != nullptr) {
        dir_.write("config.xml", c.content);
    }
    register_module("hal");
    register_module("ryn");
    register_module("other");
    start();
    const Account account = account_snapshot();
    EXPECT_EQ(account.reloads, 1u);
    for (int slot = 0; slot < 2; ++slot) {
        const AccountModule &module = account.modules[slot];
        SCOPED_TRACE(module.name);
        EXPECT_EQ(module.reads, 1u);
        EXPECT_EQ(module.status, c.status);
        EXPECT_EQ(module.error, c.error);
        EXPECT_EQ(module.xml_error, c.xml_error);
        EXPECT_EQ(module.line, c.line);
        EXPECT_EQ(module.column, c.column);
    }
    // A name that selects no module is never read.
    EXPECT_EQ(account.modules[2].reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AccountReadTest,
    ::testing::Values(
        ReadCase{"Whole", kConfig, 0, 0, 0, 0, 0},
        ReadCase{"Missing", nullptr, -ENODEV, ENOENT, 0, 0, 0},
        ReadCase{"Folder", "/", -ENODEV, EISDIR, 0, 0, 0},
        // Cut inside the second line's start tag: expat stops at its end.
        ReadCase{"Unfinished", "<audio_dynamic_log>\n  <module name=\"hal\"", -EINVAL, 0,
                 XML_ERROR_UNCLOSED_TOKEN, 2, 3},
        ReadCase{"Mismatched", "<a>\n\n <b></a>", -EINVAL, 0, XML_ERROR_TAG_MISMATCH, 3, 7},
        ReadCase{"Empty", "", -EINVAL, 0, XML_ERROR_NO_ELEMENTS, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AccountTest, WatchFollowsTheFileUntilItsLastLinkGoes) {
    // Padded: each change below is one write(2) over it, one event.
    dir_.write("config.xml", padded(kConfig));
    register_module("hal");
    start();
    struct stat file {};
    ASSERT_EQ(stat(config_.c_str(), &file), 0);
    Account account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kRunning);
    EXPECT_EQ(account.monitors_started, 1u);
    ASSERT_EQ(watch_state(account), WatchState::kWatching);
    EXPECT_EQ(account.watch_device_major, major(file.st_dev));
    EXPECT_EQ(account.watch_device_minor, minor(file.st_dev));
    EXPECT_EQ(watch_inode(account), file.st_ino);

    // A modification is one event and one more reload, read for "hal".
    write_once(config_, padded(kConfig));
    ASSERT_TRUE(wait_for_reload(1));
    account = account_snapshot();
    EXPECT_EQ(account.modules[0].reads, 2u);
    EXPECT_EQ(account.modules[0].status, 0);
    EXPECT_NE(account.last_event_mask & IN_MODIFY, 0u);

    // Moved away, the file is still watched: its inode lives on.
    const std::string kept = dir_.file("kept.xml");
    ASSERT_EQ(rename(config_.c_str(), kept.c_str()), 0);
    write_once(kept, padded(kConfig));
    ASSERT_TRUE(wait_for_reload(2));
    account = account_snapshot();
    EXPECT_EQ(watch_state(account), WatchState::kWatching);
    // ... though the reload reads the path, where nothing is now.
    EXPECT_EQ(account.modules[0].error, ENOENT);

    // Deleted, the kernel ends the watch; the inode still names the file.
    ASSERT_EQ(unlink(kept.c_str()), 0);
    ASSERT_TRUE(wait_until(
        [] { return watch_state(account_snapshot()) == WatchState::kIgnored; }));
    account = account_snapshot();
    EXPECT_NE(account.last_event_mask & IN_IGNORED, 0u);
    EXPECT_EQ(watch_inode(account), file.st_ino);
    EXPECT_EQ(monitor_state(account), MonitorState::kRunning);

    // The stop ends the monitor; the watch keeps the kernel's reason.
    morvane_deinit();
    account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kStopped);
    EXPECT_EQ(watch_state(account), WatchState::kIgnored);
}

TEST_F(AccountTest, MissingFileAtStartIsNoWatchWithEnoent) {
    register_module("hal");
    start();
    const Account account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kRunning);
    EXPECT_EQ(watch_state(account), WatchState::kNotAdded);
    EXPECT_EQ(account.watch_error, ENOENT);
    EXPECT_EQ(account.modules[0].error, ENOENT);
}

TEST_F(AccountTest, StopRemovesTheWatchAndAStartAfterItEndsAtOnce) {
    dir_.write("config.xml", kConfig);
    register_module("hal");
    start();
    morvane_deinit();
    Account account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kStopped);
    EXPECT_EQ(watch_state(account), WatchState::kRemoved);
    EXPECT_EQ(account.reloads, 1u);

    // The second start reloads and reads the dictionary again; its monitor
    // finds the stop and ends without waiting.
    morvane_init();
    ASSERT_TRUE(wait_until([] { return !monitor_active.load(); }));
    account = account_snapshot();
    EXPECT_EQ(account.reloads, 2u);
    EXPECT_EQ(account.dictionary_reads, 2u);
    EXPECT_EQ(account.monitors_started, 2u);
    EXPECT_EQ(monitor_state(account), MonitorState::kStopped);
}

TEST_F(AccountTest, FailedPollIsRecordedWithItsErrno) {
    dir_.write("config.xml", kConfig);
    register_module("hal");
    start();
    HandledSignal signal;
    {
        // The poll after the interrupted one has more entries than the limit
        // allows and fails with EINVAL.
        DescriptorLimit limit(1);
        ASSERT_TRUE(signal.deliver_to(running_monitor()));
        ASSERT_TRUE(wait_until([] { return !monitor_active.load(); }));
    }
    const Account account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kPollFailed);
    EXPECT_EQ(account.monitor_error, EINVAL);
    EXPECT_EQ(watch_state(account), WatchState::kRemoved);
    // A stop afterwards keeps the failure: it is why the monitor ended.
    morvane_deinit();
    EXPECT_EQ(monitor_state(account_snapshot()), MonitorState::kPollFailed);
}

TEST_F(AccountTest, WithoutAWakePipeTheMonitorsSetUpFailureIsRecorded) {
    register_module("hal");
    {
        DescriptorLimit limit(lowest_free_descriptor());
        morvane_init();
        ASSERT_TRUE(wait_until([] { return !monitor_active.load(); }));
    }
    const Account account = account_snapshot();
    EXPECT_EQ(monitor_state(account), MonitorState::kSetUpFailed);
    EXPECT_EQ(account.monitor_error, EMFILE);
    EXPECT_EQ(static_cast<AccountLimit>(account.limit), AccountLimit::kProcessFiles);
    EXPECT_EQ(watch_state(account), WatchState::kNone);
}

TEST_F(AccountTest, DictionaryReadOfEachStartIsRecorded) {
    register_module("hal");
    start();
    Account account = account_snapshot();
    EXPECT_EQ(account.dictionary_reads, 1u);
    EXPECT_EQ(account.dictionary_status, 0);
    // The record it completed, as `data` publishes it, with its counts.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(joined(account.dictionary_record_low, account.dictionary_record_high),
              reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(account.dictionary_keys, static_cast<uint32_t>(data->key_idx));
    EXPECT_EQ(account.dictionary_tags, static_cast<uint32_t>(data->tag_idx));
    EXPECT_GT(account.dictionary_keys, 0u);
    morvane_deinit();

    use_files(config_, dir_.file("no-dictionary.xml"));
    morvane_init();
    account = account_snapshot();
    EXPECT_EQ(account.dictionary_reads, 2u);
    EXPECT_EQ(account.dictionary_status, -ENODEV);
    EXPECT_EQ(account.dictionary_error, ENOENT);
    EXPECT_EQ(joined(account.dictionary_record_low, account.dictionary_record_high), 0u);
    EXPECT_EQ(account.dictionary_keys, 0u);

    dir_.write("broken.xml", "<KEYS>\n<KEY_LIST>");
    use_files(config_, dir_.file("broken.xml"));
    morvane_init();
    account = account_snapshot();
    EXPECT_EQ(account.dictionary_status, -EINVAL);
    EXPECT_EQ(account.dictionary_error, 0);
    EXPECT_EQ(account.dictionary_xml_error, static_cast<uint32_t>(XML_ERROR_NO_ELEMENTS));
    EXPECT_EQ(account.dictionary_line, 2u);
}

// A client's own call of parse_log_xml is not a reload: it leaves the
// account alone, on any thread.
TEST_F(AccountTest, DirectReaderCallsLeaveTheAccountAlone) {
    register_module("hal");
    start();
    const Account before = account_snapshot();
    int32_t flags[HAL_MOD_FILE_COUNT] = {};
    EXPECT_EQ(parse_log_xml("hal", flags, HAL_MOD_FILE_COUNT), -ENODEV);
    const Account after = account_snapshot();
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.modules[0].reads, before.modules[0].reads);
}

}  // namespace
}  // namespace morvane::test
