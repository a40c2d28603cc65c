/*
 * Tests the Windows directory watcher by making real file-system changes in a temporary folder and
 * reading what arrives on the watcher's channel. The fixture makes a channel, hands its sender to
 * DirectoryWatcher::create and keeps the receiver, so every notification, error and the final
 * close are seen through receiver_. The helpers wait_for and wait_for_end_of poll that receiver in
 * 100 ms slices until a matching message arrives, the channel closes or the ten-second deadline
 * passes, and they discard everything else on the way. The tests cover change kinds, relative
 * paths, destruction with a read pending, folders taken away, short names, a stalled receiver and
 * failure messages.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/win32.h"
#include "directory_watcher/directory_watcher.h"
#include "directory_watcher/long_names_win.h"
#include "support/test_support.h"

namespace kestrone::directory_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// Only a guard against hanging: a working watcher reports within milliseconds.
constexpr auto patience = 10s;

// Holds the kind and first path of a notification; the defaulted equality lets a wanted
// notification be matched in one comparison.
struct Seen {
    NotificationKind kind;
    fs::path path;
    bool operator==(const Seen&) const = default;
};

class WindowsWatcherTest : public ::testing::Test {
protected:
    // The receiver sits in an optional because it only exists once make_channel has returned; if
    // creation fails, ASSERT_TRUE ends the test before watcher_ is ever used.
    void SetUp() override {
        auto [sender, receiver] = channel::make_channel<WatchMessage>();
        receiver_.emplace(std::move(receiver));
        auto created = DirectoryWatcher::create(std::move(sender));
        ASSERT_TRUE(created.ok()) << created.error();
        watcher_ = std::move(created.value());
    }

    // Waits for the notification, skipping the others; false when it does not come.
    bool wait_for(const Seen& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            // Short slices keep the deadline checked even when nothing arrives at all.
            auto received = receiver_->receive_for(100ms);
            if (auto* message = std::get_if<WatchMessage>(&received)) {
                if (const auto* notification = std::get_if<Notification>(message)) {
                    // Only the first path is compared, and notifications with no paths are skipped
                    // so front() is never called on an empty vector.
                    if (!notification->paths.empty() &&
                        Seen{notification->kind, notification->paths.front()} == wanted)
                        return true;
                }
            } else if (std::holds_alternative<channel::Closed>(received)) {
                // A closed channel can deliver nothing more, so waiting out the deadline would
                // only waste time.
                return false;
            }
        }
        return false;
    }

    // Waits for the error that ends the watch of `watched`; false when it does not come.
    bool wait_for_end_of(const fs::path& watched) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto received = receiver_->receive_for(100ms);
            if (std::holds_alternative<channel::Closed>(received)) return false;
            const auto* message = std::get_if<WatchMessage>(&received);
            const auto* error = message ? std::get_if<NotificationError>(message) : nullptr;
            // Only a watch_ended error whose paths are exactly the one watched folder counts;
            // other errors and notifications are dropped.
            if (error && error->kind == NotificationErrorKind::watch_ended &&
                error->paths == std::vector{watched})
                return true;
        }
        return false;
    }

    // Declared first, so it is destroyed last: the watcher and the receiver go before the folder
    // they observe.
    TempFolder folder;
    std::optional<channel::Receiver<WatchMessage>> receiver_;
    std::unique_ptr<DirectoryWatcher> watcher_;
};

TEST_F(WindowsWatcherTest, ReportsCreateAppendRenameAndRemove) {
    ASSERT_TRUE(watcher_->watch_folder(folder.path()).ok());
    const fs::path log = folder / "combat_a.txt";
    testing::write_file(log, "");
    EXPECT_TRUE(wait_for({NotificationKind::created, log}));
    testing::append_file(log, "line\r\n");
    EXPECT_TRUE(wait_for({NotificationKind::modified, log}));
    // With flags 0 the move fails if the target exists; the rename must show as removed under the
    // old name, then modified under the new one.
    ASSERT_TRUE(::MoveFileExW(log.c_str(), (folder / "combat_b.txt").c_str(), 0));
    EXPECT_TRUE(wait_for({NotificationKind::removed, log}));
    EXPECT_TRUE(wait_for({NotificationKind::modified, folder / "combat_b.txt"}))
        << "a rename, under the new name";
    ASSERT_TRUE(::DeleteFileW((folder / "combat_b.txt").c_str()));
    EXPECT_TRUE(wait_for({NotificationKind::removed, folder / "combat_b.txt"}));

    // Sub-folders are not watched.
    fs::create_directory(folder / "sub");
    EXPECT_TRUE(wait_for({NotificationKind::created, folder / "sub"}));
    testing::write_file(folder / "sub" / "inner.txt", "");
    // The marker is written after inner.txt, so the loop below stops at the marker's created
    // notification having collected everything that came before it; inner.txt must not appear and
    // the marker must appear exactly once.
    testing::write_file(folder / "marker", "");
    std::vector<fs::path> seen;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto received = receiver_->receive_for(100ms);
        auto* message = std::get_if<WatchMessage>(&received);
        // Timeouts and a closed channel just lead to another poll until the deadline.
        if (message == nullptr) continue;
        if (const auto* notification = std::get_if<Notification>(message)) {
            seen.insert(seen.end(), notification->paths.begin(), notification->paths.end());
            if (notification->kind == NotificationKind::created &&
                notification->paths.front() == folder / "marker")
                break;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), folder / "sub" / "inner.txt"), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), folder / "marker"), 1);
}

TEST_F(WindowsWatcherTest, ARelativeFolderIsReportedUnderItsFullPath) {
    fs::create_directory(folder / "logs");
    const fs::path previous = fs::current_path();
    // The relative "logs" is resolved against the current directory while watch_folder runs; the
    // directory is restored straight away, and the notification must still carry the absolute
    // path.
    fs::current_path(folder.path());
    const Result<Done> watched = watcher_->watch_folder("logs");
    fs::current_path(previous);
    ASSERT_TRUE(watched.ok()) << watched.error();
    testing::write_file(folder / "logs" / "combat.txt", "");
    EXPECT_TRUE(wait_for({NotificationKind::created, folder / "logs" / "combat.txt"}));
}

TEST_F(WindowsWatcherTest, DestroyingItWithAReadPendingClosesTheChannelSoon) {
    ASSERT_TRUE(watcher_->watch_folder(folder.path()).ok());
    const auto before = std::chrono::steady_clock::now();
    watcher_.reset();
    // The destructor must return within 100 ms even with a read still pending; the channel closing
    // may come later.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms) << "the destructor does not wait";
    const auto deadline = before + patience;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline)
        closed = std::holds_alternative<channel::Closed>(receiver_->receive_for(100ms));
    EXPECT_TRUE(closed);
    // The folder is no longer held: it can go.
    EXPECT_TRUE(fs::remove(folder.path()));
    fs::create_directory(folder.path());
}

// Under Wine the pending read never fails when its folder goes; without the
// end reported, a folder made again would go unwatched for good.
TEST_F(WindowsWatcherTest, AWatchedFolderMovedAwayOrReplacedEndsItsWatchAndCanBeWatchedAgain) {
    const fs::path watched = folder / "CombatLogs";
    const auto move_away = [&](const char* to) {
        ASSERT_TRUE(::MoveFileExW(watched.c_str(), (folder / to).c_str(), 0));
    };
    // Each case pairs a trace name with the action that takes the watched folder away; the second
    // case makes a new folder under the same name at once.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"moved away", [&] { move_away("moved"); }},
        {"replaced by another folder",
         [&] {
             move_away("moved");
             fs::create_directory(watched);
         }},
    };
    for (const auto& [name, take_away] : cases) {
        SCOPED_TRACE(name);
        fs::create_directory(watched);
        ASSERT_TRUE(watcher_->watch_folder(watched).ok());
        take_away();
        // Either way a watch_ended error for the path must arrive, after which watching the same
        // path again has to work.
        EXPECT_TRUE(wait_for_end_of(watched));

        fs::create_directory(watched);
        ASSERT_TRUE(watcher_->watch_folder(watched).ok());
        testing::write_file(watched / "combat.txt", "");
        EXPECT_TRUE(wait_for({NotificationKind::created, watched / "combat.txt"}));
        move_away("moved again");
        ASSERT_TRUE(wait_for_end_of(watched));
        // Both targets are cleared so the next case can move to the same names, since a move with
        // flags 0 fails onto an existing entry.
        fs::remove_all(folder / "moved");
        fs::remove_all(folder / "moved again");
    }
}

TEST_F(WindowsWatcherTest, AShortNameIsTurnedIntoTheLongOne) {
    const fs::path log = folder / "combat_2026-12-15_20_00_00_000000.txt";
    testing::write_file(log, "");
    std::wstring short_path(MAX_PATH, L'\0');
    // The call returns the length written, so resize trims the unused zeros; on failure it returns
    // 0, which leaves an empty name with no '~' and the test skips.
    short_path.resize(::GetShortPathNameW(log.c_str(), short_path.data(), MAX_PATH));
    const std::wstring short_name = fs::path(short_path).filename().native();
    if (short_name == log.filename().native() || short_name.find(L'~') == std::wstring::npos)
        GTEST_SKIP() << "this file system gives no short names";
    EXPECT_EQ(long_entry_name(folder.path(), short_name), log.filename().native());
    // A name that is already long comes back unchanged, and so does a name whose entry no longer
    // exists.
    EXPECT_EQ(long_entry_name(folder.path(), L"combat.txt"), L"combat.txt");
    EXPECT_EQ(long_entry_name(folder.path(), L"GONE~1.TXT"), L"GONE~1.TXT") << "an entry already gone";
}

// A worker busy with a long pass must not cost memory for every write the
// game makes meanwhile.
TEST_F(WindowsWatcherTest, ChangesWhileTheReceiverIsStalledStayBoundedAndEndInAMissedNotice) {
    ASSERT_TRUE(watcher_->watch_folder(folder.path()).ok());
    std::vector<win32::UniqueHandle> logs;
    for (const char* name : {"a.txt", "b.txt"}) {
        testing::write_file(folder / name, "");
        // Opened for appending only, so each WriteFile below adds one byte to the end of its file.
        logs.emplace_back(::CreateFileW((folder / name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(logs.back().valid());
    }
    // 12,000 writes alternating between the two files, 6,000 each, while nothing reads the
    // receiver.
    constexpr int writes = 12'000;
    for (int write = 0; write < writes; ++write) {
        DWORD written = 0;
        // Turn about, so that no two changes in a row are alike.
        ASSERT_TRUE(::WriteFile(logs[write % 2].get(), "x", 1, &written, nullptr));
    }
    std::this_thread::sleep_for(1s);  // time for the watcher's thread to take what the system reports

    std::size_t messages = 0;
    bool missed = false;
    for (;;) {
        // Messages are counted until 200 ms pass with none; a timeout or a close ends the loop.
        auto received = receiver_->receive_for(200ms);
        const auto* message = std::get_if<WatchMessage>(&received);
        if (message == nullptr) break;
        ++messages;
        const auto* error = std::get_if<NotificationError>(message);
        missed = missed || (error && error->kind == NotificationErrorKind::missed_changes);
    }
    // However many writes were made, the message count must stay at or under 4097, and a
    // missed_changes error must be among the messages.
    EXPECT_LE(messages, 4097u);
    EXPECT_TRUE(missed) << messages << " messages, and none told of what was dropped";
}

TEST_F(WindowsWatcherTest, FailuresAreMessages) {
    // A missing folder and a path below a missing folder both give the same fixed text.
    EXPECT_EQ(watcher_->watch_folder(folder / "missing").error(),
              "Input watch path is neither a file nor a directory.");
    EXPECT_EQ(watcher_->watch_folder(folder / "missing" / "below").error(),
              "Input watch path is neither a file nor a directory.");
    testing::write_file(folder / "file.txt", "");
    const Result<Done> file = watcher_->watch_folder(folder / "file.txt");
    ASSERT_FALSE(file.ok());
    // A file given as the folder fails with text that starts with this prefix and names the path,
    // and the failure must leave the watcher usable.
    EXPECT_TRUE(file.error().starts_with("Error in watcher: ")) << file.error();
    EXPECT_NE(file.error().find(testing::text_of(folder / "file.txt")), std::string::npos) << file.error();
    EXPECT_TRUE(watcher_->watch_folder(folder.path()).ok()) << "the watcher still works";
}

}  // namespace
}  // namespace kestrone::directory_watcher
