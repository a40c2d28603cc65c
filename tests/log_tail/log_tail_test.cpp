#include "log_tail/log_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

namespace kestrone::log_tail {
namespace {

using directory_watcher::Notification;
using directory_watcher::NotificationError;
using directory_watcher::NotificationKind;
using directory_watcher::WatchMessage;
using testing::append_file;
using ::testing::ElementsAre;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::TempFolder;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(TakeLines, SplitsOnlyCompleteLines) {
    struct Case {
        std::string bytes;
        Lines lines;
        std::size_t consumed;
        Lines lines_when_final;
    };
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}, 4, {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, 6, {"a", "b"}},
        {"\n\r\n\n", {}, 4, {}},
        {"   \n", {"   "}, 4, {"   "}},
        {"a\nhalf", {"a"}, 2, {"a", "half"}},
        {"a\r", {}, 0, {"a"}},                // the CR has come, its LF has not
        {"x\ry\n", {"x\ry"}, 4, {"x\ry"}},    // a lone CR ends no line
        {"a\r\r\n", {"a\r"}, 4, {"a\r"}},     // only the CR of the CR LF goes
        {"caf\xC3", {}, 0, {"caf\xC3\x83"}},  // half a character waits for the rest
        {"caf\xC3\xA9\r\nSh\xE0'd\xF8w\r\n",
         {"caf\xC3\xA9", "Sh\xC3\xA0'd\xC3\xB8w"},
         16,
         {"caf\xC3\xA9", "Sh\xC3\xA0'd\xC3\xB8w"}},
    };
    for (const Case& c : cases) {
        Lines lines;
        EXPECT_EQ(take_lines(c.bytes, false, lines), c.consumed) << c.bytes;
        EXPECT_EQ(lines, c.lines) << c.bytes;
        Lines final_lines;
        EXPECT_EQ(take_lines(c.bytes, true, final_lines), c.bytes.size()) << c.bytes;
        EXPECT_EQ(final_lines, c.lines_when_final) << c.bytes;
    }
}

TEST(CombatLogName, NeedsTheLowerCaseTxtExtension) {
    const std::pair<const char*, bool> cases[] = {
        {"combat_2021-07-11_15_39_07_966187.txt", true},
        {"a.b.txt", true},
        {"..txt", true},
        {"/some/folder/a.txt", true},
        {".txt", false},
        {"a.TXT", false},
        {"a.Txt", false},
        {"a", false},
        {"txt", false},
        {"a.txt.", false},
        {"a.txt2", false},
        {"a.log", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_combat_log_name(name), expected) << name;
}

class LogCursorTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::filesystem::path log = folder / "combat_2026-12-15_20_00_00_000000.txt";
};

TEST_F(LogCursorTest, SkipsWhatTheLogHeldButFinishesAHalfWrittenLine) {
    write_file(log, "old one\r\nold two\r\nhalf of th");
    LogCursor cursor = LogCursor::at_end(log);
    EXPECT_EQ(cursor.read_offset(), 18u);
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    append_file(log, "ree\r\nfour\r");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("half of three"));
    append_file(log, "\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("four"));
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    EXPECT_EQ(cursor.read_offset(), std::filesystem::file_size(log));
}

TEST_F(LogCursorTest, ALogWithoutAnyLineFeedIsDeliveredWholeOnceFinished) {
    write_file(log, "the first line, still being writ");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "ten\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("the first line, still being written"));
}

TEST_F(LogCursorTest, AMissingLogIsReadFromItsStartOnceItExists) {
    LogCursor cursor = LogCursor::at_end(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    write_file(log, "one\r\ntwo\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("one", "two"));
}

TEST_F(LogCursorTest, ATruncatedOrReplacedLogIsReadAgainFromItsStart) {
    write_file(log, "a fairly long first line\r\n");
    LogCursor cursor = LogCursor::at_start(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre("a fairly long first line"));
    write_file(log, "short\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("short"));
}

TEST_F(LogCursorTest, ReadsLinesLongerThanAnyBufferAndLargeAppends) {
    const std::string long_line(100'000, 'x');
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "[12:00:00.000] line " + std::to_string(i) + "\r\n";
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, long_line + "\r\n" + many);
    const Lines lines = cursor.read_pass();
    ASSERT_EQ(lines.size(), 5001u);
    EXPECT_EQ(lines.front(), long_line);
    EXPECT_EQ(lines.back(), "[12:00:00.000] line 4999");
}

TEST_F(LogCursorTest, AFinalPassTakesTheUnterminatedLastLine) {
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "done\r\nabandoned\r");
    EXPECT_THAT(cursor.read_pass(true), ElementsAre("done", "abandoned"));
}

// Runs a worker on a thread of the test's own, fed by the test through the
// channel, so that each case controls exactly which notifications arrive.
class WorkerTest : public ::testing::Test {
protected:
    void start(std::optional<std::filesystem::path> initial_log) {
        auto [sender, receiver] = channel::make_channel<WatchMessage>();
        notifications.emplace(std::move(sender));
        std::optional<LogCursor> cursor;
        if (initial_log) cursor = LogCursor::at_end(*initial_log);
        worker =
            std::thread(log_tail_worker, WorkerStartPackage{std::move(receiver), sink, std::move(cursor)},
                        std::cref(stop_flag));
    }
    void notify(NotificationKind kind, std::vector<std::filesystem::path> paths) {
        notifications->send(Notification{kind, std::move(paths)});
    }
    void created(const std::filesystem::path& file) { notify(NotificationKind::created, {file}); }
    // Ends the worker by closing its channel, which it drains first.
    void finish() {
        notifications.reset();
        worker.join();
    }
    void TearDown() override {
        stop_flag.set(true);
        if (worker.joinable()) worker.join();
        for (const RecordedEvent& event : sink->events()) {
            if (event.name == events::log_lines) {
                EXPECT_FALSE(event.payload.empty()) << "an empty batch was sent";
            }
        }
    }
    static RecordedEvent session(const char* name) { return {"swtor-new-session", name}; }
    static RecordedEvent lines(Lines l) { return {"swtor-log-lines", l}; }

    TempFolder folder;
    std::filesystem::path first = folder / "combat_2026-12-15_20_00_00_000000.txt";
    std::filesystem::path second = folder / "combat_2026-12-15_21_00_00_000000.txt";
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    watch_state::StopFlag stop_flag;
    std::optional<channel::Sender<WatchMessage>> notifications;
    std::thread worker;
};

TEST_F(WorkerTest, DeliversAppendedLinesWithoutAnyNotification) {
    write_file(first, "already there\r\n");
    start(first);
    append_file(first, "one\r\ntwo\r\n\r\n");
    ASSERT_TRUE(sink->wait_for_count(1));
    append_file(first, "three\r\n");
    ASSERT_TRUE(sink->wait_for_count(2));
    finish();
    EXPECT_THAT(sink->events(), ElementsAre(lines({"one", "two"}), lines({"three"})));
}

TEST_F(WorkerTest, ANewSessionDeliversTheOldLogsLastLinesFirst) {
    write_file(first, "");
    start(first);
    write_file(second, "new one\r\n");
    append_file(first, "last words\r\nlost without the final pass");
    created(second);
    ASSERT_TRUE(sink->wait_for_lines(3));
    append_file(second, "new two\r\n");
    ASSERT_TRUE(sink->wait_for_lines(4));
    finish();

    // A timed pass may have taken "last words" before the notification came;
    // either way every old line comes before the session, the new ones after.
    const auto events = sink->events();
    const auto new_session =
        std::find(events.begin(), events.end(), session("combat_2026-12-15_21_00_00_000000.txt"));
    ASSERT_NE(new_session, events.end());
    EXPECT_THAT(RecordingSink::lines_of({events.begin(), new_session}),
                ElementsAre("last words", "lost without the final pass"));
    EXPECT_THAT(RecordingSink::lines_of({new_session, events.end()}), ElementsAre("new one", "new two"));
}

TEST_F(WorkerTest, OnlyACreatedLowerCaseTxtFileStartsASession) {
    write_file(first, "");
    start(first);
    notify(NotificationKind::created, {folder / "a.TXT"});
    notify(NotificationKind::created, {folder / "a.Txt"});
    notify(NotificationKind::created, {folder / ".txt"});
    notify(NotificationKind::created, {folder / "noextension"});
    notify(NotificationKind::created, {folder / "a.log", second});  // only the first path counts
    notify(NotificationKind::modified, {second});                   // a rename to .txt
    notify(NotificationKind::created, {});
    notifications->send(NotificationError{"overflow", {}});
    append_file(first, "still the first log\r\n");
    notify(NotificationKind::created, {folder / "a.b.txt"});
    finish();
    EXPECT_THAT(sink->events(), ElementsAre(lines({"still the first log"}), session("a.b.txt")));
}

TEST_F(WorkerTest, ACreatedNotificationForTheFollowedLogStartsItOver) {
    write_file(first, "one\r\n");
    start(first);
    created(first);
    ASSERT_TRUE(sink->wait_for_count(2));
    created(first);
    finish();
    EXPECT_THAT(sink->events(),
                ElementsAre(session("combat_2026-12-15_20_00_00_000000.txt"), lines({"one"}),
                            session("combat_2026-12-15_20_00_00_000000.txt"), lines({"one"})));
}

TEST_F(WorkerTest, TheFollowedLogSpelledAnotherWayIsStillTheSameLog) {
    write_file(first, "one\r\n");
    start(folder / "." / first.filename());
    append_file(first, "half of a li");
    created(first);  // as the watcher names it: by its absolute path
    finish();
    // Starting the log over must not first flush its half-written line as if abandoned.
    EXPECT_THAT(sink->events(),
                ElementsAre(session("combat_2026-12-15_20_00_00_000000.txt"), lines({"one"})));
}

TEST_F(WorkerTest, WithoutALogItWaitsForTheFirstSession) {
    start(std::nullopt);
    write_file(first, "from the first byte\r\n");
    created(first);
    finish();
    EXPECT_THAT(sink->events(), ElementsAre(session("combat_2026-12-15_20_00_00_000000.txt"),
                                            lines({"from the first byte"})));
}

TEST_F(WorkerTest, AFolderNamedLikeALogIsFollowedUntilTheNextSession) {
    write_file(first, "");
    start(first);
    std::filesystem::create_directory(folder / "old.txt");
    created(folder / "old.txt");
    write_file(second, "after the folder\r\n");
    created(second);
    finish();
    EXPECT_THAT(sink->events(),
                ElementsAre(session("old.txt"), session("combat_2026-12-15_21_00_00_000000.txt"),
                            lines({"after the folder"})));
}

TEST_F(WorkerTest, EndsOnTheStopFlagWhileWaitingAndSendsNothingMore) {
    write_file(first, "");
    start(first);
    stop_flag.set(true);
    worker.join();
    append_file(first, "too late\r\n");
    notify(NotificationKind::modified, {first});
    EXPECT_TRUE(sink->events().empty());
}

TEST_F(WorkerTest, HandlesEverythingQueuedBeforeTheChannelClosed) {
    write_file(first, "");
    write_file(second, "queued session\r\n");
    start(first);
    append_file(first, "queued line\r\n");
    for (int i = 0; i < 5; ++i) notify(NotificationKind::modified, {first});
    created(second);
    finish();  // closes the channel with the messages still queued
    EXPECT_THAT(sink->events(),
                ElementsAre(lines({"queued line"}), session("combat_2026-12-15_21_00_00_000000.txt"),
                            lines({"queued session"})));
}

TEST_F(WorkerTest, ReleasesItsApplicationHandleWhenItEnds) {
    testing::ReleaseWatch release;
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    std::thread thread(log_tail_worker, WorkerStartPackage{std::move(receiver), release.handle_for(sink), {}},
                       std::cref(stop_flag));
    { auto closing = std::move(sender); }
    EXPECT_TRUE(release.wait_released());
    thread.join();
}

}  // namespace
}  // namespace kestrone::log_tail
