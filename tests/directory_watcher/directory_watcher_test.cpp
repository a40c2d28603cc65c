/*
 * Tests DirectoryWatcher, which reports changes in watched folders as Notification or
 * NotificationError messages through a channel set up by the fixture. Each test changes the disk,
 * then reads from the receiver until a predicate built by notification, error_naming, mentions or
 * any_error matches; a ten-second timeout guards only against hangs. To show that something was
 * not reported, a test writes a marker file and reads up to its notice, relying on notices
 * arriving in order. Parameterised suites cover each kind of change, relative spellings of a
 * folder and the ways a watched folder can end. The rest cover destruction, inotify instances,
 * queue overflow and threads.
 */
#include "directory_watcher/directory_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "support/test_support.h"

namespace kestrone::directory_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a guard against hanging: a working watcher reports within milliseconds.
constexpr auto patience = std::chrono::milliseconds(10s);

using MessageTest = std::function<bool(const WatchMessage&)>;

// Readable names for failure output; "?" covers any value outside the listed kinds.
const char* kind_name(NotificationKind kind) {
    switch (kind) {
        case NotificationKind::any:
            return "any";
        case NotificationKind::access:
            return "access";
        case NotificationKind::created:
            return "created";
        case NotificationKind::modified:
            return "modified";
        case NotificationKind::removed:
            return "removed";
        case NotificationKind::other:
            return "other";
    }
    return "?";
}

// A message holds one variant or the other; its paths are taken from whichever it holds.
std::string describe(const WatchMessage& message) {
    std::ostringstream out;
    const auto* notification = std::get_if<Notification>(&message);
    if (notification) {
        out << kind_name(notification->kind);
    } else {
        out << "error \"" << std::get<NotificationError>(message).message << "\"";
    }
    const auto& paths = notification ? notification->paths : std::get<NotificationError>(message).paths;
    for (const auto& path : paths) out << " " << path;
    return out.str();
}

std::string describe(const std::vector<WatchMessage>& messages) {
    std::string text;
    for (const auto& message : messages) text += "\n  " + describe(message);
    // " nothing" keeps a failure readable when no message came at all.
    return text.empty() ? " nothing" : text;
}

// Matches only a Notification of that kind whose paths are exactly this one path; a notice naming
// two paths does not match.
MessageTest notification(NotificationKind kind, const fs::path& path) {
    return [kind, path](const WatchMessage& message) {
        const auto* found = std::get_if<Notification>(&message);
        return found && found->kind == kind && found->paths == std::vector<fs::path>{path};
    };
}

// Matches an error whose paths include the given one, whatever else it names.
MessageTest error_naming(const fs::path& path) {
    return [path](const WatchMessage& message) {
        const auto* found = std::get_if<NotificationError>(&message);
        return found && std::find(found->paths.begin(), found->paths.end(), path) != found->paths.end();
    };
}

MessageTest any_error() {
    return [](const WatchMessage& message) { return std::holds_alternative<NotificationError>(message); };
}

MessageTest mentions(const fs::path& path) {
    return [path](const WatchMessage& message) {
        const auto& paths = std::holds_alternative<Notification>(message)
                                ? std::get<Notification>(message).paths
                                : std::get<NotificationError>(message).paths;
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
}

std::size_t count(const std::vector<WatchMessage>& messages, const MessageTest& test) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), test));
}

// Makes `to` the current folder for as long as it lives.
class CurrentFolder {
public:
    // The previous folder is saved before the change. The destructor restores it and ignores
    // errors, since a destructor must not throw.
    explicit CurrentFolder(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
    ~CurrentFolder() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    fs::path previous_;
};

class DirectoryWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sender goes to the watcher and the fixture keeps the receiver; the optional lets a
        // test drop the receiver early.
        auto [sender, receiver] = channel::make_channel<WatchMessage>();
        receiver_.emplace(std::move(receiver));
        auto created = DirectoryWatcher::create(std::move(sender));
        ASSERT_TRUE(created.ok()) << created.error();
        watcher_ = std::move(created.value());
    }

    ::testing::AssertionResult watch(const fs::path& folder) {
        // Returns an AssertionResult, so callers can write ASSERT_TRUE(watch(...)) and get the
        // watch error in the failure message.
        auto watched = watcher_->watch_folder(folder);
        if (!watched.ok())
            return ::testing::AssertionFailure() << "watching " << folder << ": " << watched.error();
        return ::testing::AssertionSuccess();
    }

    // Receives until a message passes `wanted`; `seen` gets everything
    // received, the wanted one last.
    ::testing::AssertionResult receive_until(const MessageTest& wanted,
                                             std::vector<WatchMessage>* seen = nullptr) {
        // On failure, everything received so far is listed, so the test shows what came instead.
        std::vector<WatchMessage> local;
        std::vector<WatchMessage>& messages = seen ? *seen : local;
        for (;;) {
            // Each wait gets the full patience again, so only a gap of ten seconds with no message
            // times out.
            auto received = receiver_->receive_for(patience);
            if (std::holds_alternative<channel::Closed>(received))
                return ::testing::AssertionFailure() << "channel closed after:" << describe(messages);
            if (std::holds_alternative<channel::TimedOut>(received))
                return ::testing::AssertionFailure() << "timed out after:" << describe(messages);
            messages.push_back(std::get<WatchMessage>(std::move(received)));
            if (wanted(messages.back())) return ::testing::AssertionSuccess();
        }
    }

    // Takes everything still queued; fails unless the channel then reports closed.
    ::testing::AssertionResult receive_until_closed(std::vector<WatchMessage>* seen) {
        // Only a closed channel ends this with success; a timeout means the channel stayed open
        // after the queued messages were taken.
        for (;;) {
            auto received = receiver_->receive_for(patience);
            if (std::holds_alternative<channel::Closed>(received)) return ::testing::AssertionSuccess();
            if (std::holds_alternative<channel::TimedOut>(received))
                return ::testing::AssertionFailure() << "still open after:" << describe(*seen);
            seen->push_back(std::get<WatchMessage>(std::move(received)));
        }
    }

    // Notifications of one watcher arrive in the order of the changes, so
    // once a later change in `folder` is reported, every earlier one that was
    // going to be reported has been: this is how a test shows that something
    // was not reported, without waiting for nothing.
    ::testing::AssertionResult receive_through_marker(const fs::path& folder,
                                                      std::vector<WatchMessage>* seen) {
        testing::write_file(folder / "marker", "");
        return receive_until(notification(NotificationKind::created, folder / "marker"), seen);
    }

    // folder_ is the usual watched folder; elsewhere_ is the source or target of moves and holds
    // the folders that end.
    testing::TempFolder folder_;
    testing::TempFolder elsewhere_;
    std::optional<channel::Receiver<WatchMessage>> receiver_;
    // Declared after the receiver, so it is destroyed first and the receiver can still drain what
    // it sent.
    std::unique_ptr<DirectoryWatcher> watcher_;
};

// prepare runs before the folder is watched, so its changes are never reported; only `change`
// should produce the expected notice.
struct ChangeCase {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> prepare;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> change;
    NotificationKind expected;
};

// Makes gtest print a case by its name.
void PrintTo(const ChangeCase& change, std::ostream* out) { *out << change.name; }

class DirectoryWatcherChange : public DirectoryWatcherTest,
                               public ::testing::WithParamInterface<ChangeCase> {};

// A permission change is reported as modified, a move in from an unwatched folder as created, and
// a move out as removed.
const ChangeCase change_cases[] = {
    {"FileCreated", [](auto&, auto&) {},
     [](const fs::path& folder, auto&) { testing::write_file(folder / "entry", "line\n"); },
     NotificationKind::created},
    {"FileAppended", [](const fs::path& folder, auto&) { testing::write_file(folder / "entry", "one\n"); },
     [](const fs::path& folder, auto&) { testing::append_file(folder / "entry", "two\n"); },
     NotificationKind::modified},
    {"PermissionsChanged",
     [](const fs::path& folder, auto&) { testing::write_file(folder / "entry", "one\n"); },
     [](const fs::path& folder, auto&) {
         fs::permissions(folder / "entry", fs::perms::owner_read, fs::perm_options::replace);
     },
     NotificationKind::modified},
    {"FileDeleted", [](const fs::path& folder, auto&) { testing::write_file(folder / "entry", "one\n"); },
     [](const fs::path& folder, auto&) { fs::remove(folder / "entry"); }, NotificationKind::removed},
    {"SubFolderCreated", [](auto&, auto&) {},
     [](const fs::path& folder, auto&) { fs::create_directory(folder / "entry"); },
     NotificationKind::created},
    {"SubFolderDeleted", [](const fs::path& folder, auto&) { fs::create_directory(folder / "entry"); },
     [](const fs::path& folder, auto&) { fs::remove(folder / "entry"); }, NotificationKind::removed},
    {"MovedInFromElsewhere",
     [](auto&, const fs::path& elsewhere) { testing::write_file(elsewhere / "entry", "one\n"); },
     [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(elsewhere / "entry", folder / "entry");
     },
     NotificationKind::created},
    {"MovedOutToElsewhere",
     [](const fs::path& folder, auto&) { testing::write_file(folder / "entry", "one\n"); },
     [](const fs::path& folder, const fs::path& elsewhere) {
         fs::rename(folder / "entry", elsewhere / "entry");
     },
     NotificationKind::removed},
};

// The notice must carry the absolute path folder_ / "entry".
TEST_P(DirectoryWatcherChange, IsReportedWithTheAbsolutePathOfTheEntry) {
    const ChangeCase& change = GetParam();
    change.prepare(folder_.path(), elsewhere_.path());
    ASSERT_TRUE(watch(folder_.path()));

    change.change(folder_.path(), elsewhere_.path());

    EXPECT_TRUE(receive_until(notification(change.expected, folder_ / "entry")));
}

INSTANTIATE_TEST_SUITE_P(Changes, DirectoryWatcherChange, ::testing::ValuesIn(change_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A rename inside the folder gives removed for the old name and modified for the new one. Reading
// through the marker makes sure that no created notice for the new name comes later.
TEST_F(DirectoryWatcherTest, RenameWithinTheFolderIsAModificationUnderTheNewName) {
    testing::write_file(folder_ / "old.txt", "one\n");
    ASSERT_TRUE(watch(folder_.path()));

    fs::rename(folder_ / "old.txt", folder_ / "new.txt");

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_until(notification(NotificationKind::modified, folder_ / "new.txt"), &seen));
    EXPECT_EQ(count(seen, notification(NotificationKind::removed, folder_ / "old.txt")), 1u)
        << describe(seen);
    ASSERT_TRUE(receive_through_marker(folder_.path(), &seen));
    EXPECT_EQ(count(seen, notification(NotificationKind::created, folder_ / "new.txt")), 0u)
        << describe(seen);
}

// With both folders watched, the move gives removed in the source and created in the target, not a
// rename pair.
TEST_F(DirectoryWatcherTest, MoveBetweenTwoWatchedFoldersIsAnArrivalNotARename) {
    testing::write_file(elsewhere_ / "entry", "one\n");
    ASSERT_TRUE(watch(folder_.path()));
    ASSERT_TRUE(watch(elsewhere_.path()));

    fs::rename(elsewhere_ / "entry", folder_ / "entry");

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_until(notification(NotificationKind::created, folder_ / "entry"), &seen));
    EXPECT_EQ(count(seen, notification(NotificationKind::removed, elsewhere_ / "entry")), 1u)
        << describe(seen);
}

// Only direct entries are watched. Three changes inside sub give nothing naming the inner file and
// no error.
TEST_F(DirectoryWatcherTest, ChangesInsideASubFolderAreNotReported) {
    fs::create_directory(folder_ / "sub");
    ASSERT_TRUE(watch(folder_.path()));

    testing::write_file(folder_ / "sub" / "inner.txt", "one\n");
    testing::append_file(folder_ / "sub" / "inner.txt", "two\n");
    fs::remove(folder_ / "sub" / "inner.txt");

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_through_marker(folder_.path(), &seen));
    EXPECT_EQ(count(seen, mentions(folder_ / "sub" / "inner.txt")), 0u) << describe(seen);
    EXPECT_EQ(count(seen, any_error()), 0u) << describe(seen);
}

// Watching the same folder twice must not double its notices.
TEST_F(DirectoryWatcherTest, WatchingAFolderTwiceReportsEachChangeOnce) {
    ASSERT_TRUE(watch(folder_.path()));
    ASSERT_TRUE(watch(folder_.path()));

    testing::write_file(folder_ / "entry", "one\n");

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_through_marker(folder_.path(), &seen));
    EXPECT_EQ(count(seen, notification(NotificationKind::created, folder_ / "entry")), 1u) << describe(seen);
}

struct Spelling {
    const char* name;
    const char* folder;
};

void PrintTo(const Spelling& spelling, std::ostream* out) { *out << '"' << spelling.folder << '"'; }

class DirectoryWatcherRelative : public DirectoryWatcherTest,
                                 public ::testing::WithParamInterface<Spelling> {};

// Four spellings of the same relative folder; each must resolve against the current folder.
const Spelling spellings[] = {
    {"Plain", "logs"}, {"TrailingSeparator", "logs/"}, {"DotFirst", "./logs"}, {"DotLast", "./logs/."}};

// Notice paths are absolute, built from the current folder, whatever spelling was watched.
TEST_P(DirectoryWatcherRelative, FolderIsTakenFromTheCurrentFolder) {
    fs::create_directory(folder_ / "logs");
    CurrentFolder current(folder_.path());
    ASSERT_TRUE(watch(GetParam().folder));

    testing::write_file(folder_ / "logs" / "combat.txt", "line\n");

    EXPECT_TRUE(
        receive_until(notification(NotificationKind::created, fs::current_path() / "logs" / "combat.txt")));
}

INSTANTIATE_TEST_SUITE_P(Spellings, DirectoryWatcherRelative, ::testing::ValuesIn(spellings),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// With the current folder deleted, the relative path cannot be resolved, and the error is the
// system's own "os error 2" text.
TEST_F(DirectoryWatcherTest, RelativeFolderFailsWhenTheCurrentFolderIsGone) {
    fs::create_directory(folder_ / "gone");
    CurrentFolder current(folder_ / "gone");
    fs::remove(folder_ / "gone");

    auto watched = watcher_->watch_folder("logs");

    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), "No such file or directory (os error 2)");
}

// A missing path gets a message naming no path, unlike the file case that follows.
TEST_F(DirectoryWatcherTest, MissingFolderIsRefused) {
    auto watched = watcher_->watch_folder(folder_ / "missing");

    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), "Input watch path is neither a file nor a directory.");
}

TEST_F(DirectoryWatcherTest, FileInsteadOfAFolderIsRefusedNamingIt) {
    testing::write_file(folder_ / "plain.txt", "");

    auto watched = watcher_->watch_folder(folder_ / "plain.txt");

    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), "Error in watcher: Not a directory (os error 20) watching \"" +
                                   (folder_ / "plain.txt").string() + "\"");
}

struct EndCase {
    const char* name;
    std::function<void(const fs::path& watched)> end;
    std::string expected_message_part;
};

void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

class DirectoryWatcherEnd : public DirectoryWatcherTest, public ::testing::WithParamInterface<EndCase> {};

// Both ways of ending give an error naming the watched folder, with a phrase that tells which way
// it ended.
const EndCase end_cases[] = {
    {"Removed", [](const fs::path& watched) { fs::remove_all(watched); }, "was removed"},
    {"MovedAway", [](const fs::path& watched) { fs::rename(watched, watched.parent_path() / "moved"); },
     "was moved away"},
};

TEST_P(DirectoryWatcherEnd, EndOfTheWatchedFolderIsReportedOnceAndNothingAfter) {
    const fs::path watched = elsewhere_ / "watched";
    fs::create_directory(watched);
    testing::write_file(watched / "before.txt", "one\n");
    ASSERT_TRUE(watch(watched));
    // folder_ is watched only so that its marker can show that nothing came after the end.
    ASSERT_TRUE(watch(folder_.path()));  // for the marker

    GetParam().end(watched);

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_until(error_naming(watched), &seen));
    const auto& error = std::get<NotificationError>(seen.back());
    EXPECT_NE(error.message.find(GetParam().expected_message_part), std::string::npos) << error.message;
    EXPECT_NE(error.message.find(watched.string()), std::string::npos) << error.message;

    // A folder moved away would otherwise go on reporting under its old path.
    if (fs::exists(elsewhere_ / "moved")) testing::write_file(elsewhere_ / "moved" / "after.txt", "two\n");
    // Only messages after the end notice are checked, so the end error itself is not counted.
    seen.clear();
    ASSERT_TRUE(receive_through_marker(folder_.path(), &seen));
    EXPECT_EQ(count(seen, any_error()), 0u) << describe(seen);
    EXPECT_EQ(count(seen, mentions(watched / "after.txt")), 0u) << describe(seen);
}

INSTANTIATE_TEST_SUITE_P(Ends, DirectoryWatcherEnd, ::testing::ValuesIn(end_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// After reset, the queued messages can still be received before the channel reports closed. Any
// leftovers may only concern the one file that was changed.
TEST_F(DirectoryWatcherTest, DestroyingTheWatcherClosesTheChannelOnceDrained) {
    ASSERT_TRUE(watch(folder_.path()));
    testing::write_file(folder_ / "entry", "one\n");
    ASSERT_TRUE(receive_until(notification(NotificationKind::created, folder_ / "entry")));

    watcher_.reset();

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_until_closed(&seen));
    // Whatever was left is what the one change above still had to say.
    EXPECT_EQ(
        count(seen, [this](const WatchMessage& message) { return !mentions(folder_ / "entry")(message); }),
        0u)
        << describe(seen);
}

// 200 files written just before the watcher is destroyed must all still arrive as created, in
// write order, before the channel closes.
TEST_F(DirectoryWatcherTest, ChangesMadeBeforeTheWatcherGoesStillArriveThenTheChannelCloses) {
    constexpr int files = 200;
    ASSERT_TRUE(watch(folder_.path()));
    for (int index = 0; index < files; ++index)
        testing::write_file(folder_ / ("file-" + std::to_string(index)), "line\n");

    watcher_.reset();

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_until_closed(&seen));
    EXPECT_EQ(count(seen, any_error()), 0u) << describe(seen);
    std::vector<fs::path> created;
    for (const auto& message : seen) {
        const auto* found = std::get_if<Notification>(&message);
        // at(0) throws instead of reading past an empty path list.
        if (found && found->kind == NotificationKind::created) created.push_back(found->paths.at(0));
    }
    ASSERT_EQ(created.size(), static_cast<std::size_t>(files));
    for (int index = 0; index < files; ++index)
        EXPECT_EQ(created[static_cast<std::size_t>(index)], folder_ / ("file-" + std::to_string(index)));
}

// Counts this process's inotify descriptors from what each /proc/self/fd entry links to. An
// unreadable link gives an empty path and is not counted.
std::size_t inotify_instances() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

// The count must drop by one as soon as reset returns, not at some later time.
TEST_F(DirectoryWatcherTest, DestroyingTheWatcherGivesItsInotifyInstanceBackAtOnce) {
    ASSERT_TRUE(watch(folder_.path()));
    const std::size_t with_watcher = inotify_instances();
    ASSERT_GE(with_watcher, 1u);
    watcher_.reset();
    // The system allows few instances per user; one kept until the thread gets round to it can refuse a
    // start.
    EXPECT_EQ(inotify_instances(), with_watcher - 1);
    std::vector<WatchMessage> seen;
    EXPECT_TRUE(receive_until_closed(&seen));
}

// After the watched folder is removed and its end reported, the same path made again can be
// watched again through a FolderRegistrar. The registrar still exists after the watcher is gone,
// but its watches then fail.
TEST_F(DirectoryWatcherTest, AFolderMadeAgainCanBeWatchedAgain) {
    const fs::path watched = elsewhere_ / "watched";
    fs::create_directory(watched);
    ASSERT_TRUE(watch(watched));
    fs::remove_all(watched);
    ASSERT_TRUE(receive_until(error_naming(watched)));
    fs::create_directory(watched);
    const FolderRegistrar registrar = watcher_->registrar();
    ASSERT_TRUE(registrar.watch_folder(watched).ok());
    testing::write_file(watched / "combat.txt", "");
    EXPECT_TRUE(receive_until(notification(NotificationKind::created, watched / "combat.txt")));
    watcher_.reset();
    EXPECT_FALSE(registrar.watch_folder(watched).ok());
}

// inotify says nothing when a folder above the watched one is renamed (a
// Proton prefix renamed away and made afresh), nor when a link at the path
// is pointed elsewhere: the watcher must see it for itself, and say nothing
// more of the old folder, which lives on elsewhere.
TEST_F(DirectoryWatcherTest, AFolderNoLongerAtItsPathEndsItsWatch) {
    // The watched path is a link to "real logs". The first case moves the whole prefix and the
    // second points the link at a new folder; in both, the real folder lives on.
    const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
        {"a folder above it renamed",
         [](const fs::path& prefix) { fs::rename(prefix, prefix.string() + ".bak"); }},
        {"the link at its path pointed elsewhere",
         [](const fs::path& prefix) {
             fs::create_directory(prefix.string() + "-other");
             fs::remove(prefix / "logs");
             fs::create_directory_symlink(prefix.string() + "-other", prefix / "logs");
         }},
    };
    for (const auto& [what, replace] : cases) {
        const fs::path prefix = elsewhere_ / what;
        fs::create_directories(prefix / "real logs");
        fs::create_directory_symlink(prefix / "real logs", prefix / "logs");
        const fs::path watched = prefix / "logs";
        ASSERT_TRUE(watch(watched)) << what;
        replace(prefix);
        std::vector<WatchMessage> seen;
        ASSERT_TRUE(receive_until(error_naming(watched), &seen)) << what;
        const auto& error = std::get<NotificationError>(seen.back());
        // The end is a watch_ended error whose message says the folder is no longer at its path.
        EXPECT_EQ(error.kind, NotificationErrorKind::watch_ended) << what;
        EXPECT_NE(error.message.find("no longer at its path"), std::string::npos) << error.message;

        // The old folder is wherever it now lives: under prefix.bak after the rename, or still
        // under prefix when only the link changed. A write there must not be reported under the
        // watched path.
        const fs::path old_folder =
            fs::path(fs::exists(prefix) ? prefix.string() : prefix.string() + ".bak") / "real logs";
        testing::write_file(old_folder / "after.txt", "");
        // On the second round folder_ is watched again, which the test of watching twice shows to
        // be harmless.
        ASSERT_TRUE(watch(folder_.path()));
        seen.clear();
        ASSERT_TRUE(receive_through_marker(folder_.path(), &seen)) << what;
        EXPECT_EQ(count(seen, any_error()), 0u) << what << describe(seen);
        EXPECT_EQ(count(seen, mentions(watched / "after.txt")), 0u) << what << describe(seen);
        // The marker is removed so that the next round's marker is a new creation, not a
        // modification.
        fs::remove(folder_ / "marker");
    }
}

// A worker busy with a long pass, or stalled, must not cost memory for
// every write the game makes meanwhile.
TEST_F(DirectoryWatcherTest, WritesWhileTheReceiverIsStalledQueueOneNoticePerLog) {
    ASSERT_TRUE(watch(folder_.path()));
    testing::write_file(folder_ / "combat.txt", "");
    ASSERT_TRUE(receive_until(notification(NotificationKind::created, folder_ / "combat.txt")));
    {
        // Each one-byte write through this descriptor is a separate change, 50,000 in all, while
        // nothing is received.
        const UniqueFd log(::open((folder_ / "combat.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(log.valid());
        for (int write = 0; write < 50'000; ++write) ASSERT_EQ(::write(log.get(), "x", 1), 1);
    }
    std::this_thread::sleep_for(200ms);  // time for anything the watcher does behind the receiver's back

    std::vector<WatchMessage> seen;
    ASSERT_TRUE(receive_through_marker(folder_.path(), &seen));
    // However many writes there are, at most 10 messages may be queued, at least one of them the
    // modified notice for the log.
    EXPECT_LE(seen.size(), 10u) << describe(seen);
    EXPECT_GE(count(seen, notification(NotificationKind::modified, folder_ / "combat.txt")), 1u);
}

// Reads the kernel's inotify event queue limit, keeping the common default of 16384 if the file
// cannot be read.
std::size_t kernel_event_queue_limit() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    std::size_t events = 16384;
    limit >> events;
    return events;
}

TEST_F(DirectoryWatcherTest, MoreChangesThanTheQueueHoldsWhileTheReceiverIsStalledAreReportedAsMissed) {
    ASSERT_TRUE(watch(folder_.path()));
    testing::write_file(folder_ / "a.txt", "");
    testing::write_file(folder_ / "b.txt", "");
    // With the default limit this is 18,384 writes, 2,000 more than the queue holds, so it must
    // overflow.
    const std::size_t writes = kernel_event_queue_limit() + 2000;
    {
        // Turn about, so that no two changes in a row are alike.
        const UniqueFd a(::open((folder_ / "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const UniqueFd b(::open((folder_ / "b.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(a.valid() && b.valid());
        // Steps by 2 with one write to each file per step, so `writes` is the total number of
        // writes.
        for (std::size_t write = 0; write < writes; write += 2) {
            ASSERT_EQ(::write(a.get(), "x", 1), 1);
            ASSERT_EQ(::write(b.get(), "x", 1), 1);
        }
    }
    std::this_thread::sleep_for(200ms);

    std::vector<WatchMessage> seen;
    const auto missed = [](const WatchMessage& message) {
        const auto* error = std::get_if<NotificationError>(&message);
        return error && error->kind == NotificationErrorKind::missed_changes;
    };
    ASSERT_TRUE(receive_until(missed, &seen)) << "never told of the changes it could not keep";
    // The overflow must be reported as a missed_changes error, and fewer messages than writes may
    // arrive.
    EXPECT_LT(seen.size(), writes);
}

// The receiver reads the system's notices itself: a change costs it one
// wake-up, with no thread of the watcher's own in between.
TEST(DirectoryWatcher, HasNoThreadOfItsOwnAndTheReceiverStillHearsEachChange) {
    testing::TempFolder folder;
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    // Threads are counted before create; after create and a watch the count must be the same.
    const std::size_t before = testing::running_thread_count();
    auto created = DirectoryWatcher::create(std::move(sender));
    ASSERT_TRUE(created.ok()) << created.error();
    ASSERT_TRUE(created.value()->watch_folder(folder.path()).ok());
    EXPECT_EQ(testing::running_thread_count(), before);

    testing::write_file(folder / "combat.txt", "");
    // The first message received must be the created notice for the new file.
    auto received = receiver.receive_for(patience);
    ASSERT_TRUE(std::holds_alternative<WatchMessage>(received));
    EXPECT_TRUE(
        notification(NotificationKind::created, folder / "combat.txt")(std::get<WatchMessage>(received)));
}

TEST_F(DirectoryWatcherTest, ReceiverGoingFirstIsHarmless) {
    ASSERT_TRUE(watch(folder_.path()));
    // Dropping the receiver first closes the channel from the other end. Later writes, a new watch
    // and destroying the watcher must then neither crash nor hang.
    receiver_.reset();

    // The watcher's thread finds nobody to send to and may end on its own;
    // the watcher and a later watch must cope with either order.
    for (int index = 0; index < 20; ++index)
        testing::write_file(folder_ / ("file-" + std::to_string(index)), "");
    auto watched = watcher_->watch_folder(elsewhere_.path());
    if (!watched.ok()) {
        // A new watch may fail, but if it does, its error must say that the watcher stopped.
        EXPECT_NE(watched.error().find("stopped"), std::string::npos) << watched.error();
    }
    watcher_.reset();
}

}  // namespace
}  // namespace kestrone::directory_watcher
