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

    friend bool operator==(const Notification&, const Notification&) = default;
};

enum class NotificationErrorKind {
    missed_changes,  // the system's queue overflowed: any change may have gone unreported
    // The folder in `paths` was removed, moved away or unmounted, or its path
    // no longer names it (a folder above it renamed, the path now a link to
    // another), which is looked for at least once a second.
    watch_ended,
    failed,  // the watcher itself failed and reports nothing more
};

// Changes were missed, or a watch or the watcher ended.
struct NotificationError {
    NotificationErrorKind kind;
    std::string message;
    std::vector<std::filesystem::path> paths;

    friend bool operator==(const NotificationError&, const NotificationError&) = default;
};

using WatchMessage = std::variant<Notification, NotificationError>;

// How the system's notifications are reported:
// - an entry added to the folder: created (a folder too; also one moved in
//   from elsewhere);
// - a write to an entry, or a change of its attributes: modified;
// - an entry renamed within the folder: modified, under its new name;
// - an entry deleted, or moved out of the folder: removed.
class FolderRegistrar;

// Threads: create and the destructor are called from one thread at a time;
// watch_folder from any thread. The notifications are sent from a thread of
// the watcher's own, or (on Linux) read by the receiver's thread while it
// waits, and from the destructor for what the system had queued by then.
// Repeated modifications of one entry pending together are reported once,
// and a receiver that falls far behind is told that changes were missed
// instead of being sent each.
class DirectoryWatcher {
public:
    static Result<std::unique_ptr<DirectoryWatcher>> create(channel::Sender<WatchMessage> notifications);

    // Registers the folder, non-recursively. Returns once the registration is
    // in effect or has failed. A relative folder is taken from the current
    // directory. Registering a folder again after its watch ended (it was
    // removed and made again) watches it anew.
    Result<Done> watch_folder(const std::filesystem::path& folder);

    // For registering again from another thread; outlives nothing.
    FolderRegistrar registrar() const;

    // Reports what the system had queued by then, ends the registrations and
    // releases the system's resources and the sending end at once, so the
    // channel closes once the receiver has taken what was queued. Only tells
    // the watcher's thread to end, without waiting for it.
    ~DirectoryWatcher();

    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    struct Service;  // the platform's part, shared with the watcher's thread

private:
    explicit DirectoryWatcher(std::shared_ptr<Service> service) : service_(std::move(service)) {}

    std::shared_ptr<Service> service_;
};

// Registers folders with a watcher from any thread for as long as the
// watcher lives; once it has been destroyed, every registration fails.
class FolderRegistrar {
public:
    FolderRegistrar() = default;  // registers nothing
    Result<Done> watch_folder(const std::filesystem::path& folder) const;

private:
    friend class DirectoryWatcher;
    explicit FolderRegistrar(std::weak_ptr<DirectoryWatcher::Service> service)
        : service_(std::move(service)) {}

    std::weak_ptr<DirectoryWatcher::Service> service_;
};

}  // namespace kestrone::directory_watcher
