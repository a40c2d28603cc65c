/*
 * Turns a relative folder into an absolute one against the current directory before handing it to
 * the platform's register_folder, both for the watcher itself and for a registrar holding only a
 * weak pointer to its service. It also sets how messages reach the channel: a bounded queue, and
 * coalescing only for modifications.
 */
#include "directory_watcher/directory_watcher.h"

#include <string>
#include <system_error>
#include <utility>

#include "directory_watcher/watcher_parts.h"

namespace kestrone::directory_watcher {

namespace fs = std::filesystem;

namespace {

// Each queued message is a few hundred bytes.
constexpr std::size_t queue_bound = 4096;

Result<fs::path> absolute_folder(const fs::path& folder) {
    if (!folder.is_relative()) return Result<fs::path>::success(folder);
    std::error_code error;
    fs::path current = fs::current_path(error);
    if (error)
        return Result<fs::path>::failure(error.message() + " (os error " + std::to_string(error.value()) +
                                         ")");
    // The current directory is read at each registration, so a later change of it changes where
    // relative folders point.
    return Result<fs::path>::success(current / folder);
}

Result<Done> register_anywhere(DirectoryWatcher::Service& service, const fs::path& folder) {
    Result<fs::path> absolute = absolute_folder(folder);
    if (!absolute.ok()) return Result<Done>::failure(absolute.error());
    return register_folder(service, absolute.value());
}

}  // namespace

void bound_queue(channel::Sender<WatchMessage>& sender) {
    // When the receiver lets queue_bound messages pile up, this missed_changes error is what it is
    // told in place of each further change.
    sender.limit_queue(
        queue_bound, NotificationError{NotificationErrorKind::missed_changes,
                                       "Error in watcher: the receiver fell behind; some changes were missed",
                                       {}});
}

bool send_message(channel::Sender<WatchMessage>& sender, WatchMessage message) {
    const auto* notification = std::get_if<Notification>(&message);
    // Created, removed and error messages are each sent; only modifications of an entry may merge
    // with one already pending.
    if (notification && notification->kind == NotificationKind::modified)
        return sender.send_coalesced(std::move(message));
    return sender.send(std::move(message));
}

Result<Done> DirectoryWatcher::watch_folder(const fs::path& folder) {
    return register_anywhere(*service_, folder);
}

FolderRegistrar DirectoryWatcher::registrar() const { return FolderRegistrar(service_); }

Result<Done> FolderRegistrar::watch_folder(const fs::path& folder) const {
    // Holding the locked pointer keeps the service alive until this registration returns, even if
    // the watcher is destroyed meanwhile.
    const std::shared_ptr<DirectoryWatcher::Service> service = service_.lock();
    if (!service) return Result<Done>::failure("Error in watcher: the watcher has stopped");
    return register_anywhere(*service, folder);
}

}  // namespace kestrone::directory_watcher
