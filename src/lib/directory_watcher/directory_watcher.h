#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channel/channel.h"
#include "common/result.h"

// Reports changes to the direct entries of a folder (not of its sub-folders)
// into a channel, from a thread of the watcher's own.
namespace kestrone::directory_watcher {

enum class NotificationKind { any, access, created, modified, removed, other };

// One change. Each path is the watched folder's absolute path joined with the
// name of the entry that changed.
struct Notification {
    NotificationKind kind;
    std::vector<std::filesystem::path> paths;
};

// Changes were missed (the system's queue overflowed) or the watch itself
// ended (the folder was removed or moved away).
struct NotificationError {
    std::string message;
    std::vector<std::filesystem::path> paths;
};

using WatchMessage = std::variant<Notification, NotificationError>;

// How the system's notifications are reported:
// - an entry added to the folder: created (a folder too; also one moved in
//   from elsewhere);
// - a write to an entry, or a change of its attributes: modified;
// - an entry renamed within the folder: modified, under its new name;
// - an entry deleted, or moved out of the folder: removed.
//
// Threads: create, watch_folder and the destructor are called from one thread
// at a time; the notifications are sent from the watcher's own thread.
class DirectoryWatcher {
public:
    static Result<std::unique_ptr<DirectoryWatcher>> create(channel::Sender<WatchMessage> notifications);

    // Registers the folder, non-recursively. Returns once the registration is
    // in effect or has failed. A relative folder is taken from the current
    // directory.
    Result<Done> watch_folder(const std::filesystem::path& folder);

    // Asks the watcher's thread to stop and returns at once, without waiting.
    // The thread still reports the changes the system had queued by then,
    // ends the registrations and releases its sending end, so the channel
    // closes once the receiver has taken what was queued.
    ~DirectoryWatcher();

    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    struct Service;  // the platform's part, shared with the watcher's thread

private:
    explicit DirectoryWatcher(std::shared_ptr<Service> service) : service_(std::move(service)) {}

    std::shared_ptr<Service> service_;
};

}  // namespace kestrone::directory_watcher
