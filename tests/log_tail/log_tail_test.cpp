/*
 * Drives the log tail worker on a thread of each test's own; the worker reads the followed combat
 * log and sends its lines and new sessions to an event sink. The test plays the directory watcher,
 * sending Notifications and NotificationErrors through the worker's channel, and reads what was
 * emitted from a recording sink. Closing the channel ends the worker once it has handled what was
 * queued. Setting the stop flag ends it and hands back the position it reached. The cases cover
 * session switching, catch-up after missed changes, an ended watch, batch bounds and release of
 * the sink handle.
 */
#include "log_tail/log_tail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace kestrone::log_tail {
namespace {

using combat_log::LogCursor;
using directory_watcher::Notification;
using directory_watcher::NotificationError;
using directory_watcher::NotificationKind;
using directory_watcher::WatchMessage;
using testing::append_file;
using ::testing::ElementsAre;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::stream_of;
using testing::TempFolder;
using testing::write_file;
using Lines = std::vector<std::string>;

// Runs a worker on a thread of the test's own, fed by the test through the
// channel, so that each case controls exactly which notifications arrive.
class WorkerTest : public ::testing::Test {
protected:
    // With a log, the cursor starts at its end, so what the file already holds is never sent;
    // without one, the worker follows no log until a session starts.
    void start(std::optional<std::filesystem::path> initial_log) {
        auto [sender, receiver] = channel::make_channel<WatchMessage>();
        notifications.emplace(std::move(sender));
        std::optional<LogCursor> cursor;
        if (initial_log) cursor = LogCursor::at_end(*initial_log);
        worker = std::thread(log_tail_worker,
                             WorkerStartPackage{.notifications = std::move(receiver),
                                                .app = sink,
                                                .current_log = std::move(cursor),
                                                .folder = folder.path()},
                             std::ref(*stop_flag));
    }
    void notify(NotificationKind kind, std::vector<std::filesystem::path> paths) {
        notifications->send(Notification{kind, std::move(paths)});
    }
    void created(const std::filesystem::path& file) { notify(NotificationKind::created, {file}); }
    // Ends the worker by closing its channel, which it drains first.
    void finish() {
        // Resetting the optional destroys the only sender, which closes the channel; the join then
        // waits while the worker drains it and ends.
        notifications.reset();
        worker.join();
    }
    void TearDown() override {
        // Setting the flag first lets a test that never called finish still be joined; every test
        // then also checks that no lines event carried an empty batch.
        stop_flag->set();
        if (worker.joinable()) worker.join();
        for (const RecordedEvent& event : sink->events()) {
            if (event.name == events::log_lines) {
                EXPECT_FALSE(event.payload.empty()) << "an empty batch was sent";
            }
        }
    }
    // Session events carry the bare file name, and line events the list of complete lines without
    // their line ends.
    static RecordedEvent session(const char* name) { return {"swtor-new-session", name}; }
    static RecordedEvent lines(Lines l) { return {"swtor-log-lines", l}; }

    TempFolder folder;
    std::filesystem::path first = folder / "combat_2026-12-15_20_00_00_000000.txt";
    std::filesystem::path second = folder / "combat_2026-12-15_21_00_00_000000.txt";
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // The flag starts with an empty position; set() returns the position the worker reached.
    std::shared_ptr<watch_state::StopFlag> stop_flag =
        std::make_shared<watch_state::StopFlag>(watch_state::WorkerPosition{});
    std::optional<channel::Sender<WatchMessage>> notifications;
    std::thread worker;
};

TEST_F(WorkerTest, DeliversAppendedLinesWithoutAnyNotification) {
    write_file(first, "already there\r\n");
    start(first);
    // No notification is ever sent, so the worker must find the appended lines by itself. "already
    // there" lies before the starting cursor, and the blank line is not sent.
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
    // The old log ends in a half line with no line end; switching to the second log must still
    // send it, after "last words" and before the session.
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
    // The extension must be exactly lower-case ".txt" on a name with something before it. None of
    // these starts a session, and neither do the modified rename, the empty path list or the
    // failed error. "a.b.txt" does, after the line already written to the first log.
    notify(NotificationKind::created, {folder / "a.TXT"});
    notify(NotificationKind::created, {folder / "a.Txt"});
    notify(NotificationKind::created, {folder / ".txt"});
    notify(NotificationKind::created, {folder / "noextension"});
    notify(NotificationKind::created, {folder / "a.log", second});  // only the first path counts
    notify(NotificationKind::modified, {second});                   // a rename to .txt
    notify(NotificationKind::created, {});
    notifications->send(NotificationError{directory_watcher::NotificationErrorKind::failed, "failed", {}});
    append_file(first, "still the first log\r\n");
    notify(NotificationKind::created, {folder / "a.b.txt"});
    finish();
    EXPECT_THAT(sink->events(), ElementsAre(lines({"still the first log"}), session("a.b.txt")));
}

TEST_F(WorkerTest, ACreatedNotificationForTheFollowedLogStartsItOver) {
    write_file(first, "one\r\n");
    start(first);
    // A created notice for the log already followed starts it over from its first byte, each time:
    // a session, then "one" again.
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
    // Starts from a path with a "." component, unlike the watcher's notice below.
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
    // A first session is read from its first byte, not from its end.
    created(first);
    finish();
    EXPECT_THAT(sink->events(), ElementsAre(session("combat_2026-12-15_20_00_00_000000.txt"),
                                            lines({"from the first byte"})));
}

TEST_F(WorkerTest, AFolderNamedLikeALogIsFollowedUntilTheNextSession) {
    write_file(first, "");
    start(first);
    std::filesystem::create_directory(folder / "old.txt");
    // A directory whose name ends in .txt still starts a session, which yields no lines; the next
    // created log takes over as usual.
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
    // The worker is idle in its wait. Setting the flag alone must end it, and nothing written or
    // notified afterwards is ever sent.
    stop_flag->set();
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
    // Five modified notices for one appended line give a single batch, since the line is read only
    // once.
    for (int i = 0; i < 5; ++i) notify(NotificationKind::modified, {first});
    created(second);
    finish();  // closes the channel with the messages still queued
    EXPECT_THAT(sink->events(),
                ElementsAre(lines({"queued line"}), session("combat_2026-12-15_21_00_00_000000.txt"),
                            lines({"queued session"})));
}

TEST_F(WorkerTest, MissedNotificationsMakeItLookForANewerLogItself) {
    write_file(first, "");
    start(first);
    append_file(first, "last of the first\r\nunfinished");
    // With its write time an hour back, the first log is older than the second by time as well as
    // by name.
    std::filesystem::last_write_time(first,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // This first missed-changes error comes before the second log exists, so it finds nothing
    // newer. The next one finds the second log, whose creation is never notified, and "unfinished"
    // goes out before its session.
    notifications->send(
        NotificationError{directory_watcher::NotificationErrorKind::missed_changes, "overflow", {}});
    write_file(second, "first of the second\r\n");  // its creation was among what went missing
    notifications->send(
        NotificationError{directory_watcher::NotificationErrorKind::missed_changes, "overflow", {}});
    append_file(second, "second of the second\r\n");
    ASSERT_TRUE(sink->wait_for_lines(4));
    finish();
    EXPECT_THAT(stream_of(sink->events()), ElementsAre("last of the first", "unfinished",
                                                       "session combat_2026-12-15_21_00_00_000000.txt",
                                                       "first of the second", "second of the second"));
}

// A session that the catch-up found is the same session when its creation is
// reported after all.
TEST_F(WorkerTest, ACatchUpAnnouncesEachNewLogOnce) {
    write_file(first, "");
    start(first);
    write_file(second, "first of the second\r\n");
    notifications->send(
        NotificationError{directory_watcher::NotificationErrorKind::missed_changes, "overflow", {}});
    created(second);
    append_file(second, "second of the second\r\n");
    // Waiting for both lines ensures the late created notice has been handled before the channel
    // closes.
    ASSERT_TRUE(sink->wait_for_lines(2));
    finish();
    EXPECT_THAT(stream_of(sink->events()), ElementsAre("session combat_2026-12-15_21_00_00_000000.txt",
                                                       "first of the second", "second of the second"));
}

// The folder moved away and made again with a log in it at once: the listing
// after watching it again finds the log, and so does the new watch's notice.
TEST_F(WorkerTest, AFolderMadeAgainWithALogAnnouncesItOnce) {
    const auto logs = folder / "logs";
    std::filesystem::create_directory(logs);
    write_file(logs / "combat_a.txt", "");
    auto [watcher_sender, watcher_receiver] = channel::make_channel<WatchMessage>();
    // A real watcher on the logs folder supplies the registrar, through which the worker can watch
    // the folder again after its watch ends.
    auto watcher = directory_watcher::DirectoryWatcher::create(std::move(watcher_sender));
    ASSERT_TRUE(watcher.ok());
    ASSERT_TRUE(watcher.value()->watch_folder(logs).ok());
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    notifications.emplace(std::move(sender));
    worker = std::thread(log_tail_worker,
                         WorkerStartPackage{.notifications = std::move(receiver),
                                            .app = sink,
                                            .current_log = LogCursor::at_end(logs / "combat_a.txt"),
                                            .folder = logs,
                                            .registrar = watcher.value()->registrar()},
                         std::ref(*stop_flag));
    // Moving the folder takes combat_a.txt with it. The new folder under the same name holds only
    // combat_b.txt, which the listing after the rewatch finds and the created notice also names.
    std::filesystem::rename(logs, folder / "away");
    std::filesystem::create_directory(logs);
    write_file(logs / "combat_b.txt", "b1\r\n");
    notifications->send(NotificationError{directory_watcher::NotificationErrorKind::watch_ended, "", {logs}});
    created(logs / "combat_b.txt");
    finish();
    EXPECT_THAT(stream_of(sink->events()), ElementsAre("session combat_b.txt", "b1"));
}

// Blocks every emission until released, so that a test can change the world
// while the worker stands in the middle of a pass.
class HeldSink : public events::EventSink {
public:
    // Records that an emission is waiting, wakes wait_held, then blocks the worker until release.
    // Once released_ is set, every later emission passes straight through; the event itself is
    // dropped.
    void emit(std::string_view, nlohmann::json) override {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

TEST_F(WorkerTest, AWatchThatEndsWhileBytesAreLeftDoesNotSpin) {
    auto held = std::make_shared<HeldSink>();
    // More than one pass takes, so the first pass leaves bytes behind.
    write_file(first, std::string(3 * combat_log::max_pass_bytes, 'x') + "\r\n");
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    notifications.emplace(std::move(sender));
    worker = std::thread(log_tail_worker,
                         WorkerStartPackage{.notifications = std::move(receiver),
                                            .app = held,
                                            .current_log = LogCursor::at_start(first),
                                            .folder = folder.path()},
                         std::ref(*stop_flag));
    // The worker now stands inside its first emission. While it is held, the folder is moved away
    // and the watch is reported ended, with no registrar to watch it again.
    held->wait_held();
    const std::filesystem::path away = folder.path().string() + "-away";
    std::filesystem::rename(folder.path(), away);
    notifications->send(
        NotificationError{directory_watcher::NotificationErrorKind::watch_ended, "", {folder.path()}});
    const double before = testing::process_cpu_seconds();
    held->release();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = testing::process_cpu_seconds() - before;
    stop_flag->set();
    worker.join();
    // The folder is moved back only after the worker has ended, so it sits at its own path again.
    std::filesystem::rename(away, folder.path());
    // A worker that waits between turns uses about a millisecond here; one
    // that turns without waiting, a quarter of the second or more.
    EXPECT_LT(used, 0.05) << used << " s of processor time in a second";
}

TEST_F(WorkerTest, ABigLogGoesOutAsAStreamOfBoundedEvents) {
    write_file(first, "");
    start(first);
    std::string bytes;
    int count = 0;
    while (bytes.size() < 3 * combat_log::max_pass_bytes) bytes += "line " + std::to_string(count++) + "\r\n";
    append_file(first, bytes);
    ASSERT_TRUE(sink->wait_for_lines(static_cast<std::size_t>(count), std::chrono::seconds(20)));
    finish();
    const auto events = sink->events();
    EXPECT_GE(events.size(), 3u);
    for (const RecordedEvent& event : events) {
        std::size_t text = 0;
        // Counts only the text of each line, without line ends, against max_batch_text.
        for (const auto& line : event.payload) text += line.get<std::string>().size();
        EXPECT_LE(text, combat_log::max_batch_text);
    }
    const Lines lines = RecordingSink::lines_of(events);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
}

TEST_F(WorkerTest, DeliversNothingOnceItsStopFlagIsSetAndTellsWhereItGotTo) {
    write_file(first, "");
    start(first);
    append_file(first, "one\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));
    // set() returns where the worker got to: offset 5, just past "one\r\n", since nothing written
    // after the flag is read.
    const watch_state::WorkerPosition position = stop_flag->set();
    append_file(first, "two\r\n");
    created(second);
    worker.join();
    EXPECT_THAT(sink->lines(), ElementsAre("one"));
    ASSERT_TRUE(position.log.has_value());
    EXPECT_EQ(position.log->read_offset(), 5u);
}

TEST_F(WorkerTest, ReleasesItsApplicationHandleWhenItEnds) {
    testing::ReleaseWatch release;
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    // Started without a log or folder. The sender is closed at once by moving it into a scope that
    // ends, so the worker ends and must let go of the handle that release.handle_for wraps around
    // the sink.
    std::thread thread(
        log_tail_worker,
        WorkerStartPackage{.notifications = std::move(receiver), .app = release.handle_for(sink)},
        std::ref(*stop_flag));
    { auto closing = std::move(sender); }
    EXPECT_TRUE(release.wait_released());
    thread.join();
}

}  // namespace
}  // namespace kestrone::log_tail
