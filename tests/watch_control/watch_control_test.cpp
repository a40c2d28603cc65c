/*
 * Exercises starting, replacing and stopping a folder watch, and the planning that decides where a
 * restarted watch begins. Most tests call the start and stop functions on temporary folders, write
 * and append log files, and read what a recording sink received, while also inspecting the shared
 * watch state (stop flag, active watcher, carried position). One test builds plans with plan_watch
 * and runs log_tail_worker directly, so it controls exactly when the old worker stops relative to
 * changes in the folder. The common demand across restarts, replaced folders and changed paths is
 * that every line reaches a page once: none lost, none repeated. The fixture forgets the carried
 * position before each test and stops the watch after it.
 */
#include "watch_control/watch_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "channel/channel.h"
#include "directory_watcher/directory_watcher.h"
#include "files/files.h"
#include "log_tail/log_tail.h"
#include "support/test_support.h"
#include "watch_state/watch_state.h"

namespace kestrone::watch_control {
namespace {

using testing::append_file;
using ::testing::ElementsAre;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::ReleaseWatch;
using testing::stream_of;
using testing::TempFolder;
using testing::text_of;
using testing::write_file;

using combat_log::select_newest_log;

// Every test reads the one state object returned by process_watch_state, which the start and stop
// calls are seen to change.
watch_state::WatchState& state() { return watch_state::process_watch_state(); }

// Backdates a file's last write by the given seconds, so tests order logs by time without
// sleeping; 0 means about now.
void set_last_write(const std::filesystem::path& path, int seconds_ago) {
    testing::set_last_write_ago(path, std::chrono::seconds(seconds_ago));
}

// Gives each test its own temporary folder and a fresh recording sink.
class WatchControlTest : public ::testing::Test {
protected:
    // Each test begins as the program's first start; its folder may have
    // taken the identity of an earlier test's, deleted since.
    void SetUp() override { state().carried.forget(); }
    // Stopping here ends any watch a test left running, so its worker does not go on delivering
    // while the next test runs.
    void TearDown() override { stop_swtor_log_watcher(); }

    TempFolder folder;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(WatchControlTest, NothingIsWatchedBeforeTheFirstCommand) {
    EXPECT_FALSE(state().stop_flag.is_set());
    EXPECT_TRUE(state().active_watcher.empty());
}

// The old log is backdated an hour, so combat_new.txt is the newest and the reply names it; its
// existing line is not delivered, only what is appended after the start.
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
    // Lines may arrive split over several events; wait_for_lines counts lines across them.
    ASSERT_TRUE(sink->wait_for_lines(2));
    // A new log in the folder makes the worker switch to it, and the new-session event naming it
    // must be the last event before any of its lines.
    write_file(folder / "combat_next.txt", "");
    ASSERT_TRUE(sink->wait_until([](const auto& events) {
        return !events.empty() && events.back() == RecordedEvent{"swtor-new-session", "combat_next.txt"};
    }));
    append_file(folder / "combat_next.txt", "third\r\n");
    ASSERT_TRUE(sink->wait_for_lines(3));
    // Lines from both logs arrive in order, with the CRLF endings removed.
    EXPECT_THAT(sink->lines(), ElementsAre("first", "second", "third"));
}

// Stopping sets the flag, empties the active watcher and releases the handle given to the worker;
// a second stop leaves the same state, so stopping twice is allowed.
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

// notes.TXT is not a log, since only a lower-case .txt counts, so the start succeeds with an empty
// reply and the worker still waits for the first log to appear.
TEST_F(WatchControlTest, AFolderWithoutLogsIsWatchedUntilOneIsCreated) {
    write_file(folder / "notes.TXT", "");
    Result<std::string> started = start_swtor_folder_watcher(sink, text_of(folder.path()));
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value(), "");
    write_file(folder / "combat_first.txt", "");
    ASSERT_TRUE(sink->wait_for_count(1));
    // The first log created is announced as a new session before anything else.
    EXPECT_EQ(sink->events().front(), (RecordedEvent{"swtor-new-session", "combat_first.txt"}));
}

// Each case first starts a good watch, then tries a start on an empty path, on a file, and on a
// missing folder. The error quotes the text as given, and the earlier watch is still stopped and
// its handle released, so a failed start never leaves the old watch running.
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

// combat_later.txt is created after the first start, so the second start reports it as newest; the
// first watch's handle is released and only the second sink receives the appended line.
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
    // The working directory is changed just for the start, since the start resolves the relative
    // text against it.
    std::filesystem::current_path(folder.path());
    Result<std::string> started = start_swtor_folder_watcher(sink, "logs");
    // Restored before the assertions, because a failing ASSERT returns at once and would leave the
    // rest of the test run inside the temporary folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "combat_a.txt");
    // The worker follows logs/combat_a.txt as given, relative to the current directory.
    std::filesystem::current_path(folder.path());
    append_file(folder / "logs" / "combat_a.txt", "relative\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));
    // Put back again for the same reason before the final check.
    std::filesystem::current_path(previous);
    EXPECT_THAT(sink->lines(), ElementsAre("relative"));
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(prefix + std::to_string(i));
    return lines;
}

// Any of the cases below would fail if the worker that a start replaced still
// delivered after the start, or the new one skipped what the old one had not.
TEST_F(WatchControlTest, RestartingOnTheSameFolderNeitherLosesNorRepeatsALine) {
    // 2000 lines against 60 restarts, enough for restarts to land mid-line and mid-batch.
    constexpr int count = 2000;
    const auto log = folder / "combat_a.txt";
    write_file(log, "before the watch\r\n");
    ASSERT_TRUE(start_swtor_folder_watcher(sink, folder.path().string()).ok());
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            // Half a line at a time now and then, so restarts also meet unfinished lines.
            const std::string line = "line " + std::to_string(i);
            append_file(log, line.substr(0, 3));
            append_file(log, line.substr(3) + "\r\n");
            if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Restarts on the same folder with the same sink, 0 to 6 ms apart, racing the writer.
    for (int restart = 0; restart < 60; ++restart) {
        ASSERT_TRUE(start_swtor_folder_watcher(sink, folder.path().string()).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(restart % 7));
    }
    writer.join();
    // Up to 20 s for all lines, since thousands of small appends can be slow to arrive.
    ASSERT_TRUE(sink->wait_for_lines(count, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a line sent twice to show
    // Compared as one vector, with only the line count printed on a mismatch to keep the message
    // short.
    EXPECT_TRUE(sink->lines() == numbered("line ", count)) << sink->lines().size() << " lines";
}

// combat_a.txt is backdated 60 s so combat_b.txt, written later, is the newer log. The restart
// must resume after "last of a", announce combat_b.txt once, and deliver "first of b" even though
// it was written before the restart, because the old watch had not yet read it.
TEST_F(WatchControlTest, ARestartAfterTheGameBeganANewLogDeliversBothWhole) {
    write_file(folder / "combat_a.txt", "");
    set_last_write(folder / "combat_a.txt", 60);
    ASSERT_TRUE(start_swtor_folder_watcher(sink, folder.path().string()).ok());
    append_file(folder / "combat_a.txt", "last of a\r\n");
    // The file system's clock moves in ticks; the new log must be later than the old one's last write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_file(folder / "combat_b.txt", "first of b\r\n");
    // Whether or not the first worker saw the new log in time, nothing is lost or sent twice.
    Result<std::string> again = start_swtor_folder_watcher(sink, folder.path().string());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), "combat_b.txt");
    append_file(folder / "combat_b.txt", "second of b\r\n");
    ASSERT_TRUE(sink->wait_for_lines(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(stream_of(sink->events()),
                ElementsAre("last of a", "session combat_b.txt", "first of b", "second of b"));
}

// A start on a different folder begins at the end of that folder's newest log, so "already there"
// is never sent, and the first sink receives nothing more from its old folder.
TEST_F(WatchControlTest, ARestartOnAnotherFolderBeginsAtTheEndOfItsNewestLog) {
    TempFolder other;
    write_file(folder / "combat_a.txt", "");
    write_file(other / "combat_c.txt", "already there\r\n");
    ASSERT_TRUE(start_swtor_folder_watcher(sink, folder.path().string()).ok());
    append_file(folder / "combat_a.txt", "a1\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));
    auto other_sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(start_swtor_folder_watcher(other_sink, other.path().string()).ok());
    append_file(folder / "combat_a.txt", "a2\r\n");
    append_file(other / "combat_c.txt", "c1\r\n");
    ASSERT_TRUE(other_sink->wait_for_lines(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_THAT(sink->lines(), ElementsAre("a1"));
    // Only one lines event: beginning on another folder's existing log emits no new-session event
    // for it.
    EXPECT_THAT(other_sink->events(), ElementsAre(RecordedEvent{"swtor-log-lines", {"c1"}}));
}

// A restart meets the folder as the game and the player left it while the
// old worker had not looked yet (its notifications never come), and must take
// exactly the logs that watch had not seen: no log replayed, none skipped,
// and the reply names the log the new worker ends up on.
TEST_F(WatchControlTest, ARestartTakesExactlyTheLogsTheWatchHadNotSeen) {
    // A fixed time in Unix seconds; every log's time is set relative to it, so the order does not
    // depend on the clock.
    constexpr std::int64_t t = 1'765'000'000;
    struct Case {
        const char* what;
        // Alters the folder after the old worker delivered b1 and before the restart is planned.
        std::function<void(const std::filesystem::path&)> change;
        // The log name the restart's plan must report.
        std::string reply;
        std::vector<std::string> stream;  // after what the old worker delivered
    };
    // Writes a log whose one line is the character at index 7 of its name plus "1": combat_c.txt
    // gives "c1", combat_0b.txt gives "01". It then sets the log's time.
    const auto new_log = [](const char* name, std::int64_t time) {
        return [=](const std::filesystem::path& dir) {
            write_file(dir / name, std::string(name).substr(7, 1) + "1\r\n");
            testing::set_last_write_unix_seconds(dir / name, time);
        };
    };
    // In short: deleting or renaming the followed log, or renaming or remaking an older log, adds
    // nothing; a file renamed over the followed log is read from its start; and any new log is
    // announced as a session whatever its time or name order compared with the followed one.
    const Case cases[] = {
        {"nothing new", [](const auto&) {}, "combat_b.txt", {}},
        {"followed log deleted",
         [](const auto& dir) { std::filesystem::remove(dir / "combat_b.txt"); },
         "combat_b.txt",
         {}},
        {"followed log renamed",
         [](const auto& dir) { std::filesystem::rename(dir / "combat_b.txt", dir / "combat_b2.txt"); },
         "combat_b.txt",
         {}},
        {"followed log replaced",
         [](const auto& dir) {
             // The replacement holds r1, which must be delivered with no session event because it
             // stands under the followed log's name.
             write_file(dir / "new.tmp", "r1\r\n");
             std::filesystem::rename(dir / "new.tmp", dir / "combat_b.txt");
         },
         "combat_b.txt",
         {"r1"}},
        {"a later log", new_log("combat_c.txt", t + 100), "combat_c.txt", {"session combat_c.txt", "c1"}},
        {"a log as late", new_log("combat_c.txt", t), "combat_c.txt", {"session combat_c.txt", "c1"}},
        {"an earlier log", new_log("combat_c.txt", t - 50), "combat_c.txt", {"session combat_c.txt", "c1"}},
        {"a log with an older name",
         new_log("combat_0b.txt", t + 100),
         "combat_0b.txt",
         {"session combat_0b.txt", "01"}},
        {"a log passed over renamed",
         [](const auto& dir) { std::filesystem::rename(dir / "combat_a.txt", dir / "combat_a2.txt"); },
         "combat_b.txt",
         {}},
        {"a log passed over deleted and made again",
         [](const auto& dir) {
             // The remade older log is newer than t on the clock yet is not replayed.
             std::filesystem::remove(dir / "combat_a.txt");
             write_file(dir / "combat_a.txt", "other\r\n");
         },
         "combat_b.txt",
         {}},
        {"two new logs",
         [&](const auto& dir) {
             // d is written first but has the later time; the sessions must come in time order, c
             // before d, and the reply names d.
             new_log("combat_d.txt", t + 200)(dir);
             new_log("combat_c.txt", t + 100)(dir);
         },
         "combat_d.txt",
         {"session combat_c.txt", "c1", "session combat_d.txt", "d1"}},
        {"the followed log deleted and a new log",
         [&](const auto& dir) {
             // With the followed log gone, the new log still becomes current and is the reply.
             std::filesystem::remove(dir / "combat_b.txt");
             new_log("combat_c.txt", t + 100)(dir);
         },
         "combat_c.txt",
         {"session combat_c.txt", "c1"}},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so no case sees another's logs.
        TempFolder dir;
        // Two older logs with times before t, so the first plan passes over them: combat_b.txt,
        // written now, is the newest.
        for (const auto& [name, time] : {std::pair{"combat_0.txt", t - 200}, {"combat_a.txt", t - 100}}) {
            write_file(dir / name, std::string(name) + " line\r\n");
            testing::set_last_write_unix_seconds(dir / name, time);
        }
        write_file(dir / "combat_b.txt", "b0\r\n");
        auto recorded = std::make_shared<RecordingSink>();
        // Runs log_tail_worker on its own thread with a notification channel. Nothing is ever sent
        // on it, so the worker sees only what it finds by itself, and the sender is returned only
        // so it can be dropped before the join.
        const auto run_worker = [&](WatchPlan plan, std::shared_ptr<watch_state::StopFlag> flag) {
            auto [sender, receiver] = channel::make_channel<directory_watcher::WatchMessage>();
            std::thread worker(
                log_tail::log_tail_worker,
                log_tail::WorkerStartPackage{.notifications = std::move(receiver),
                                             .app = recorded,
                                             .current_log = std::move(plan.current_log),
                                             .folder = dir.path(),
                                             .folder_identity = files::folder_identity(dir.path()),
                                             .seen = plan.seen,
                                             .new_sessions = std::move(plan.new_sessions)},
                std::ref(*flag));
            return std::pair(std::move(sender), std::move(worker));
        };

        // One WatchedFolder is shared by both plans and both flags, as for a restart on the same
        // folder.
        const auto watched =
            std::make_shared<const watch_state::WatchedFolder>(watch_state::WatchedFolder::at(dir.path()));
        // With no earlier position the plan begins on the newest log.
        WatchPlan first = plan_watch(*watched, std::nullopt);
        EXPECT_EQ(first.reply, "combat_b.txt");
        // The flag holds the position the worker starts from; setting it later returns where the
        // worker got to.
        auto old_flag = std::make_shared<watch_state::StopFlag>(
            watch_state::WorkerPosition{watched, first.current_log, first.seen});
        auto [old_sender, old_worker] = run_worker(std::move(first), old_flag);
        append_file(dir / "combat_b.txt", "b1\r\n");
        // b1 is delivered before the change, so every expected stream starts with it.
        ASSERT_TRUE(recorded->wait_for_lines(1)) << c.what;
        // Pins the followed log's time to t, so the cases' log times compare against it.
        testing::set_last_write_unix_seconds(dir / "combat_b.txt", t);
        c.change(dir.path());

        // Sets the old flag and plans from the position it returns before the old worker is
        // joined, as a restart does while the old worker may still be running.
        WatchPlan again = plan_watch(*watched, old_flag->set());
        { auto closing = std::move(old_sender); }
        old_worker.join();
        EXPECT_EQ(again.reply, c.reply) << c.what;
        auto new_flag = std::make_shared<watch_state::StopFlag>(
            watch_state::WorkerPosition{watched, again.current_log, again.seen});
        auto [new_sender, new_worker] = run_worker(std::move(again), new_flag);
        std::vector<std::string> expected = {"b1"};
        expected.insert(expected.end(), c.stream.begin(), c.stream.end());
        // This wait is not asserted; the comparison below reports a stream that came up short.
        recorded->wait_until([&](const auto& events) { return stream_of(events).size() >= expected.size(); },
                             std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // time for a replay to show
        { auto closing = std::move(new_sender); }
        new_worker.join();
        EXPECT_EQ(stream_of(recorded->events()), expected) << c.what;
    }
}

// Each reload of the page starts the watch again: the record of what it has
// seen must hold each log once, not once more per restart.
TEST(PlanWatch, TheRecordOfSeenLogsDoesNotGrowWithRestarts) {
    TempFolder folder;
    for (const char* name : {"combat_a.txt", "combat_b.txt", "combat_c.txt"}) write_file(folder / name, "");
    const auto watched =
        std::make_shared<const watch_state::WatchedFolder>(watch_state::WatchedFolder::at(folder.path()));
    // The second plan is made from the first one's position, and its seen record is the size every
    // later restart must keep.
    WatchPlan plan = plan_watch(*watched, std::nullopt);
    ASSERT_TRUE(plan.current_log);
    plan = plan_watch(*watched, watch_state::WorkerPosition{watched, plan.current_log, plan.seen});
    const std::size_t remembered = plan.seen->size();
    for (int restart = 0; restart < 50; ++restart) {
        plan = plan_watch(*watched, watch_state::WorkerPosition{watched, plan.current_log, plan.seen});
        // With nothing changed between restarts, no plan reports a new session.
        EXPECT_TRUE(plan.new_sessions.empty());
    }
    EXPECT_EQ(plan.seen->size(), remembered);
}

// Polls up to 200 times at 50 ms, about 10 s, until the thread and handle counts are back at or
// below the baseline.
bool returns_to(std::size_t threads, std::size_t descriptors) {
    for (int wait = 0; wait < 200; ++wait) {
        if (testing::running_thread_count() <= threads && testing::open_handle_count() <= descriptors)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST_F(WatchControlTest, StartsAndStopsAsFastAsTheyComeAreNeverRefusedAndLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds = 500;  // threads cost far more under the sanitizers
#else
    // Scaled by the measured cost of starting a thread: a cost of 10 gives 500 rounds.
    const int rounds = 5000 / testing::thread_start_cost();
#endif
    write_file(folder / "combat_a.txt", "");
    // The first watch may bring up what then lives as long as the process (a
    // sanitizer's own thread, say), so the baseline is taken once it has ended.
    ASSERT_TRUE(start_swtor_folder_watcher(sink, folder.path().string()).ok());
    stop_swtor_log_watcher();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t threads = testing::running_thread_count();
    const std::size_t descriptors = testing::open_handle_count();
    // Each round starts, stops and starts again without waiting, so the next round's start
    // replaces a running watch; none may be refused.
    for (int round = 0; round < rounds; ++round) {
        Result<std::string> first = start_swtor_folder_watcher(sink, folder.path().string());
        ASSERT_TRUE(first.ok()) << "round " << round << ": " << first.error();
        stop_swtor_log_watcher();
        Result<std::string> second = start_swtor_folder_watcher(sink, folder.path().string());
        ASSERT_TRUE(second.ok()) << "round " << round << ": " << second.error();
    }
    // After the last stop every worker thread and open handle must be gone, within the polling
    // limit.
    stop_swtor_log_watcher();
    EXPECT_TRUE(returns_to(threads, descriptors));
}

// How the watched folder goes away and another comes to its path. The game's
// folder lives deep inside a Proton prefix; resetting the prefix renames it
// away, which tells the folder nothing.
enum class Going { removed, moved_away, parent_moved_away, replaced_by_a_link };

// log_with_the_folder says whether the new folder already holds combat_b.txt when it reaches the
// path, or the log is written later through the path.
struct Comeback {
    const char* name;
    Going going;
    bool log_with_the_folder;
};

// Lets gtest print a parameter by its name in messages.
void PrintTo(const Comeback& comeback, std::ostream* out) { *out << comeback.name; }

class FolderReplacement : public WatchControlTest, public ::testing::WithParamInterface<Comeback> {};

TEST_P(FolderReplacement, TheFolderNowAtThePathIsWatchedFromItsNewestLog) {
    const auto prefix = folder / "1286830";
    const auto logs = prefix / "CombatLogs";
    // The log folder sits two levels down, so parent_moved_away can move the whole prefix folder
    // away.
    std::filesystem::create_directories(logs);
    write_file(logs / "combat_a.txt", "");
    ASSERT_TRUE(start_swtor_folder_watcher(sink, text_of(logs)).ok());
    append_file(logs / "combat_a.txt", "a1\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));

    // Where the new folder is made before it comes to the path.
    std::filesystem::path made = logs;
    switch (GetParam().going) {
        case Going::removed:
            std::filesystem::remove_all(logs);
            break;
        case Going::moved_away:
            std::filesystem::rename(logs, prefix / "CombatLogs.old");
            break;
        case Going::parent_moved_away:
            std::filesystem::rename(prefix, folder / "1286830.bak");
            break;
        case Going::replaced_by_a_link:
            std::filesystem::rename(logs, prefix / "CombatLogs.old");
            made = folder / "elsewhere";
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::filesystem::create_directories(made);
    if (GetParam().log_with_the_folder) write_file(made / "combat_b.txt", "b1\r\n");
    // The link is made only once its target holds the log, so the log is already there when the
    // path first leads to it.
    if (GetParam().going == Going::replaced_by_a_link) {
        std::error_code error;
        std::filesystem::create_directory_symlink(made, logs, error);
        // Wine's CreateSymbolicLinkW reports success and makes nothing.
        if (error || !std::filesystem::is_symlink(logs)) GTEST_SKIP() << "no folder links here";
    }
    if (!GetParam().log_with_the_folder) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the path's next check
        write_file(logs / "combat_b.txt", "");
        append_file(logs / "combat_b.txt", "b1\r\n");
    }
    // The new folder's log is read from its start, so b1 arrives even when it was written before
    // the worker reached the folder.
    ASSERT_TRUE(sink->wait_for_lines(2)) << ::testing::PrintToString(stream_of(sink->events()));
    append_file(logs / "combat_b.txt", "b2\r\n");
    ASSERT_TRUE(sink->wait_for_lines(3));
    // One session event for combat_b.txt, then its lines, however the old folder went away.
    EXPECT_THAT(stream_of(sink->events()), ElementsAre("a1", "session combat_b.txt", "b1", "b2"));
}

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Comebacks, FolderReplacement,
    ::testing::Values(Comeback{"RemovedWithItsLog", Going::removed, true},
                      Comeback{"RemovedThenALog", Going::removed, false},
                      Comeback{"MovedAwayWithItsLog", Going::moved_away, true},
                      Comeback{"ParentMovedAwayWithItsLog", Going::parent_moved_away, true},
                      Comeback{"ParentMovedAwayThenALog", Going::parent_moved_away, false},
                      Comeback{"ReplacedByALinkToAFolderWithALog", Going::replaced_by_a_link, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Between a stop and the next start on a path, the folder the path leads to
// may have become another (a link there pointed elsewhere; the folder renamed
// away and another put in its place), or the same folder may be reached
// through another path (a link to it; the folder renamed). Only the folder
// itself says which: another folder is watched from the end of its newest
// log, with nothing of its old logs sent, and the same folder carries on
// from where the page got to, reading its logs under the new path.
enum class Meanwhile { link_pointed_elsewhere, renamed_away_and_another_made, linked_to, renamed };

// same_folder says whether the second start's path leads to the folder the first watch followed.
struct PathChange {
    const char* name;
    Meanwhile meanwhile;
    bool same_folder;
};

void PrintTo(const PathChange& change, std::ostream* out) { *out << change.name; }

class AStartAfterThePathChanged : public WatchControlTest,
                                  public ::testing::WithParamInterface<PathChange> {};

// True only when the call reports no error and a directory link now stands at the link path.
bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, link, error);
    // Wine's CreateSymbolicLinkW reports success and makes nothing.
    return !error && std::filesystem::is_symlink(link);
}

TEST_P(AStartAfterThePathChanged, AnotherFolderIsNotReplayedAndTheSameCarriesOn) {
    const PathChange change = GetParam();
    // Only this case starts the first watch through a link, so the link can later be pointed
    // elsewhere.
    const bool through_a_link = change.meanwhile == Meanwhile::link_pointed_elsewhere;
    const auto first = folder / "CombatLogs";
    std::filesystem::create_directories(first);
    write_file(first / "combat_a.txt", "before the watch\r\n");
    set_last_write(first / "combat_a.txt", 60);
    // The path the page starts the watch on.
    const auto watched = through_a_link ? folder / "logs" : first;
    if (through_a_link && !make_folder_link(first, watched)) GTEST_SKIP() << "no folder links here";

    ASSERT_TRUE(start_swtor_folder_watcher(sink, text_of(watched)).ok());
    append_file(first / "combat_a.txt", "a1\r\n");
    ASSERT_TRUE(sink->wait_for_lines(1));
    stop_swtor_log_watcher(sink.get());
    // a2 is written while nothing watches; only a start that carries on in the same folder may
    // deliver it.
    append_file(first / "combat_a.txt", "a2\r\n");

    // The other folder holds old logs of its own, one under the followed log's name.
    const auto fill_other = [&](const std::filesystem::path& other) {
        std::filesystem::create_directories(other);
        const char* names[] = {"combat_a.txt", "combat_b.txt", "combat_c.txt"};
        for (int i = 0; i < 3; ++i) {
            write_file(other / names[i], std::string("old ") + names[i] + "\r\n");
            set_last_write(other / names[i], 30 - i);
        }
    };
    std::filesystem::path start_on = watched;
    std::filesystem::path now = first;  // where the followed folder's logs are now
    switch (change.meanwhile) {
        case Meanwhile::link_pointed_elsewhere:
            fill_other(folder / "Other");
            // The link at the watched path is removed and made again to the other folder under the
            // same path.
            std::filesystem::remove(watched);
            ASSERT_TRUE(make_folder_link(folder / "Other", watched));
            now = folder / "Other";
            break;
        case Meanwhile::renamed_away_and_another_made:
            // The followed folder moves away and a new folder with other logs takes its path.
            std::filesystem::rename(first, folder / "CombatLogs.old");
            fill_other(first);
            break;
        case Meanwhile::linked_to:
            start_on = folder / "link";
            if (!make_folder_link(first, start_on)) GTEST_SKIP() << "no folder links here";
            break;
        case Meanwhile::renamed:
            start_on = folder / "CombatLogs.moved";
            now = start_on;
            std::filesystem::rename(first, start_on);
            break;
    }
    if (change.same_folder) {
        // The game began a new log meanwhile, too.
        write_file(now / "combat_d.txt", "d1\r\n");
    }

    auto next = std::make_shared<RecordingSink>();
    Result<std::string> started = start_swtor_folder_watcher(next, text_of(start_on));
    ASSERT_TRUE(started.ok()) << started.error();
    // The same folder carries on: a2, written while stopped, then the new log as a session and its
    // lines. Another folder sends only what is appended to its newest log after the start, c2.
    const std::vector<std::string> expected =
        change.same_folder ? std::vector<std::string>{"a2", "session combat_d.txt", "d1", "d2"}
                           : std::vector<std::string>{"c2"};
    EXPECT_EQ(started.value(), change.same_folder ? "combat_d.txt" : "combat_c.txt");
    // The append goes through the path the second start used, which for linked_to is the link.
    append_file(start_on / (change.same_folder ? "combat_d.txt" : "combat_c.txt"),
                change.same_folder ? "d2\r\n" : "c2\r\n");
    EXPECT_TRUE(next->wait_until([&](const auto& events) {
        return stream_of(events).size() >= expected.size();
    })) << ::testing::PrintToString(stream_of(next->events()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for anything more to show
    EXPECT_EQ(stream_of(next->events()), expected);
    stop_swtor_log_watcher(next.get());
}

INSTANTIATE_TEST_SUITE_P(
    PathChanges, AStartAfterThePathChanged,
    ::testing::Values(PathChange{"ALinkPointedElsewhere", Meanwhile::link_pointed_elsewhere, false},
                      PathChange{"RenamedAwayAndAnotherMade", Meanwhile::renamed_away_and_another_made,
                                 false},
                      PathChange{"TheSameFolderThroughALink", Meanwhile::linked_to, true},
                      PathChange{"TheSameFolderRenamed", Meanwhile::renamed, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(NewestLog, ALogWrittenFarInTheFutureIsStillTheNewest) {
    TempFolder folder;
    // The first time exceeds what a 32-bit count of seconds can hold, so the comparison needs a
    // wider type for that log to win.
    const std::pair<const char*, std::int64_t> logs[] = {{"combat_2300.txt", 10'413'792'000},
                                                         {"combat_now.txt", 1'765'000'000},
                                                         {"combat_1990.txt", 631'152'000}};
    for (const auto& [name, seconds] : logs) {
        write_file(folder / name, "");
        testing::set_last_write_unix_seconds(folder / name, seconds);
    }
    EXPECT_EQ(select_newest_log(folder.path())->name, "combat_2300.txt");
}

// An upper-case extension, a bare ".txt", a trailing dot and another extension are skipped even
// though they are newest; among the rest a.b.txt at 50 s ago beats combat_old.txt at 100 s.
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
    // Ten seconds ago is newer than a.b.txt's fifty, so the folder is chosen.
    set_last_write(folder / "old.txt", 10);
    EXPECT_EQ(select_newest_log(folder.path())->name, "old.txt");
}

// All three get the same time, so the winner is decided by listing order, not by name.
TEST(NewestLog, AmongEqualTimesTheOneListedLastWins) {
    TempFolder folder;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
        write_file(folder / name, "");
        std::filesystem::last_write_time(folder / name, now);
    }
    std::string listed_last;
    // The expected winner is the last .txt name the same directory listing yields.
    files::list_directory(folder.path(), [&](const files::DirectoryEntry& entry) {
        if (entry.name.string().ends_with(".txt")) listed_last = entry.name.string();
    });
    EXPECT_EQ(select_newest_log(folder.path())->name, listed_last);
}

TEST(NewestLog, NothingWithoutLogsOrWithoutAFolder) {
    TempFolder folder;
    // Both an empty folder and a missing one give no log.
    EXPECT_FALSE(select_newest_log(folder.path()));
    EXPECT_FALSE(select_newest_log(folder / "missing"));
}

// A page that takes only the events the test says: each watch event's
// receipt is kept, and the test calls those of the events the page took.
class TakingSink : public RecordingSink {
public:
    // Keeps the receipt and forwards the event with a null receipt, so only take_first decides
    // which events count as taken.
    void emit_watch_event(std::string_view event, nlohmann::json payload, events::WatchEventPlace place,
                          events::Receipt taken) override {
        {
            std::lock_guard lock(receipts_mutex_);
            receipts_.push_back(std::move(taken));
        }
        RecordingSink::emit_watch_event(event, std::move(payload), std::move(place), nullptr);
    }

    // Calls the first count receipts in arrival order; at() throws if fewer arrived.
    void take_first(std::size_t count) {
        std::lock_guard lock(receipts_mutex_);
        for (std::size_t i = 0; i < count; ++i) receipts_.at(i)();
    }

private:
    std::mutex receipts_mutex_;
    std::vector<events::Receipt> receipts_;  // guarded by receipts_mutex_
};

// For each number of events taken, 0 to 4, the next start must resend exactly what the page did
// not take, then what came while stopped.
TEST(CarriedPosition, AStartOnTheSameFolderCarriesOnFromTheLastEventAPageTook) {
    // The first watch sees four events: [one], [two], a new session, [three].
    const std::vector<std::string> first = {"one", "two", "session combat_b.txt", "three"};
    for (std::size_t taken = 0; taken <= first.size(); ++taken) {
        SCOPED_TRACE("the page took " + std::to_string(taken) + " events");
        // Forgotten each round, since each round's folder is new.
        state().carried.forget();
        TempFolder folder;
        write_file(folder / "combat_a.txt", "before the watch\r\n");
        set_last_write(folder / "combat_a.txt", 60);
        auto page = std::make_shared<TakingSink>();
        ASSERT_TRUE(start_swtor_folder_watcher(page, text_of(folder.path())).ok());
        append_file(folder / "combat_a.txt", "one\r\n");
        ASSERT_TRUE(page->wait_for_count(1));
        append_file(folder / "combat_a.txt", "two\r\n");
        ASSERT_TRUE(page->wait_for_count(2));
        // A new log that already holds a line: the session event and "three" make the count four.
        write_file(folder / "combat_b.txt", "three\r\n");
        ASSERT_TRUE(page->wait_for_count(4));
        ASSERT_EQ(stream_of(page->events()), first);
        // Only the first taken events count as received by the page.
        page->take_first(taken);

        // Stopped, the game goes on writing; then the page starts the watch again.
        stop_swtor_log_watcher(page.get());
        append_file(folder / "combat_b.txt", "while stopped\r\n");
        auto next_page = std::make_shared<RecordingSink>();
        ASSERT_TRUE(start_swtor_folder_watcher(next_page, text_of(folder.path())).ok());
        // With 2 taken the next page gets the session event, "three" and the line written while
        // stopped.
        std::vector<std::string> expected(first.begin() + static_cast<std::ptrdiff_t>(taken), first.end());
        expected.push_back("while stopped");
        ASSERT_TRUE(next_page->wait_until([&](const auto& events) { return stream_of(events) == expected; }))
            << ::testing::PrintToString(stream_of(next_page->events()));
        stop_swtor_log_watcher(next_page.get());
    }
}

}  // namespace
}  // namespace kestrone::watch_control
