#include "watch_control/watch_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files/files.h"
#include "support/test_support.h"
#include "watch_state/watch_state.h"

namespace kestrone::watch_control {
namespace {

using testing::append_file;
using ::testing::ElementsAre;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::ReleaseWatch;
using testing::TempFolder;
using testing::text_of;
using testing::write_file;

watch_state::WatchState& state() { return watch_state::process_watch_state(); }

void set_last_write(const std::filesystem::path& path, int seconds_ago) {
    testing::set_last_write_ago(path, std::chrono::seconds(seconds_ago));
}

class WatchControlTest : public ::testing::Test {
protected:
    void TearDown() override { stop_swtor_log_watcher(); }

    TempFolder folder;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(WatchControlTest, NothingIsWatchedBeforeTheFirstCommand) {
    EXPECT_FALSE(state().stop_flag.is_set());
    EXPECT_TRUE(state().active_watcher.empty());
}

TEST_F(WatchControlTest, FollowsTheNewestLogAndItsSuccessors) {
    write_file(folder / "combat_old.txt", "old\r\n");
    set_last_write(folder / "combat_old.txt", 3600);
    write_file(folder / "combat_new.txt", "before the watch\r\n");

    Result<std::string> started = start_swtor_folder_watcher(sink, text_of(folder.path()));
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "combat_new.txt");
    EXPECT_FALSE(state().stop_flag.is_set());
    EXPECT_FALSE(state().active_watcher.empty());

    append_file(folder / "combat_new.txt", "first\r\nsecond\r\n");
    ASSERT_TRUE(sink->wait_for_lines(2));
    write_file(folder / "combat_next.txt", "");
    ASSERT_TRUE(sink->wait_until([](const auto& events) {
        return !events.empty() && events.back() == RecordedEvent{"swtor-new-session", "combat_next.txt"};
    }));
    append_file(folder / "combat_next.txt", "third\r\n");
    ASSERT_TRUE(sink->wait_for_lines(3));
    EXPECT_THAT(sink->lines(), ElementsAre("first", "second", "third"));
}

TEST_F(WatchControlTest, StopEndsTheWorkerAndCanBeRepeated) {
    ReleaseWatch release;
    ASSERT_TRUE(start_swtor_folder_watcher(release.handle_for(sink), text_of(folder.path())).ok());
    stop_swtor_log_watcher();
    EXPECT_TRUE(state().stop_flag.is_set());
    EXPECT_TRUE(state().active_watcher.empty());
    EXPECT_TRUE(release.wait_released());
    stop_swtor_log_watcher();
    EXPECT_TRUE(state().stop_flag.is_set());
    EXPECT_TRUE(state().active_watcher.empty());
}

TEST_F(WatchControlTest, AFolderWithoutLogsIsWatchedUntilOneIsCreated) {
    write_file(folder / "notes.TXT", "");
    Result<std::string> started = start_swtor_folder_watcher(sink, text_of(folder.path()));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value(), "");
    write_file(folder / "combat_first.txt", "");
    ASSERT_TRUE(sink->wait_for_count(1));
    EXPECT_EQ(sink->events().front(), (RecordedEvent{"swtor-new-session", "combat_first.txt"}));
}

TEST_F(WatchControlTest, AFailedStartStillEndsThePreviousWatch) {
    write_file(folder / "a_file", "");
    const std::pair<std::string, std::string> cases[] = {
        {"", "Folder not found: "},
        {text_of(folder / "a_file"), "Folder not found: " + text_of(folder / "a_file")},
        {text_of(folder / "missing"), "Folder not found: " + text_of(folder / "missing")},
    };
    for (const auto& [text, message] : cases) {
        ReleaseWatch release;
        ASSERT_TRUE(start_swtor_folder_watcher(release.handle_for(sink), text_of(folder.path())).ok());
        Result<std::string> failed = start_swtor_folder_watcher(sink, text);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), message);
        EXPECT_TRUE(state().stop_flag.is_set());
        EXPECT_TRUE(state().active_watcher.empty());
        EXPECT_TRUE(release.wait_released());
    }
}

TEST_F(WatchControlTest, StartingAgainReplacesTheWatch) {
    ReleaseWatch first_release;
    ASSERT_TRUE(start_swtor_folder_watcher(first_release.handle_for(sink), text_of(folder.path())).ok());
    write_file(folder / "combat_later.txt", "");
    auto second_sink = std::make_shared<RecordingSink>();
    Result<std::string> again = start_swtor_folder_watcher(second_sink, text_of(folder.path()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), "combat_later.txt");
    EXPECT_TRUE(first_release.wait_released());
    append_file(folder / "combat_later.txt", "for the second watch\r\n");
    ASSERT_TRUE(second_sink->wait_for_lines(1));
    EXPECT_THAT(second_sink->lines(), ElementsAre("for the second watch"));
}

TEST_F(WatchControlTest, ARelativeFolderIsTakenFromTheCurrentDirectory) {
    std::filesystem::create_directory(folder / "logs");
    write_file(folder / "logs" / "combat_a.txt", "");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    Result<std::string> started = start_swtor_folder_watcher(sink, "logs");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "combat_a.txt");
    // The worker follows logs/combat_a.txt as given, relative to the current directory.
    std::filesystem::current_path(folder.path());
    append_file(folder / "logs" / "combat_a.txt", "relative\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));
    std::filesystem::current_path(previous);
    EXPECT_THAT(sink->lines(), ElementsAre("relative"));
}

TEST(NewestLog, PicksTheLatestLowerCaseTxtEntry) {
    TempFolder folder;
    for (const char* name : {"a.TXT", ".txt", "a.txt.", "notes.log"}) {
        write_file(folder / name, "");
        set_last_write(folder / name, 0);
    }
    write_file(folder / "combat_old.txt", "");
    set_last_write(folder / "combat_old.txt", 100);
    write_file(folder / "a.b.txt", "");
    set_last_write(folder / "a.b.txt", 50);
    EXPECT_EQ(select_newest_log(folder.path())->name, "a.b.txt");
    EXPECT_EQ(select_newest_log(folder.path())->path, folder / "a.b.txt");

    // A folder named like a log competes with its own time.
    std::filesystem::create_directory(folder / "old.txt");
    set_last_write(folder / "old.txt", 10);
    EXPECT_EQ(select_newest_log(folder.path())->name, "old.txt");
}

TEST(NewestLog, AmongEqualTimesTheOneListedLastWins) {
    TempFolder folder;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
        write_file(folder / name, "");
        std::filesystem::last_write_time(folder / name, now);
    }
    std::string listed_last;
    files::list_directory(folder.path(), [&](const files::DirectoryEntry& entry) {
        if (entry.name.string().ends_with(".txt")) listed_last = entry.name.string();
    });
    EXPECT_EQ(select_newest_log(folder.path())->name, listed_last);
}

TEST(NewestLog, NothingWithoutLogsOrWithoutAFolder) {
    TempFolder folder;
    EXPECT_FALSE(select_newest_log(folder.path()));
    EXPECT_FALSE(select_newest_log(folder / "missing"));
}

}  // namespace
}  // namespace kestrone::watch_control
