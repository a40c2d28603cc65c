#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"
#include "directory_watcher/directory_watcher.h"
#include "directory_watcher/inotify_events_linux.h"
#include "directory_watcher/watcher_parts.h"
#include "files/files.h"

#ifndef __linux__
static_assert(false, "directory_watcher_linux.cpp builds on Linux only");
#endif

// The watcher on inotify.
//
// One inotify instance per watcher, and no thread of its own: the receiver,
// while it waits for a message, polls the inotify descriptor itself (the
// Service is the channel's source), so that a change wakes the worker
// straight from the kernel. The receiver and the watcher share the Service:
// the two descriptors, the sending end of the channel and what decoding
// remembers, all under one mutex. The receiver polls without the mutex and
// reads with it; inotify is non-blocking, so nobody ever waits on the mutex
// for more than one batch of events.
//
// The destructor, under the mutex, reports what the kernel had queued by then,
// closes the inotify descriptor and releases the sending end, then signals the
// eventfd. So an ended watcher gives its inotify instance back to the system at
// once (the system allows only a few per user) and its channel closes as soon
// as the receiver has taken what was queued. A descriptor number may be
// reused once closed, so the receiver looks at the descriptors again under
// the mutex after every poll before it touches them.
namespace kestrone::directory_watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// How often each folder's path is looked at. A folder whose parent is
// renamed away gets no event at all, and another folder made at its path (a
// Proton prefix made afresh) would otherwise go unwatched for good. One stat
// a second per folder is nothing beside a read pass ten times a second.
constexpr std::chrono::seconds path_check_interval(1);

// Reads per wait of the receiver: what it takes stays small, and what it has
// not yet taken waits in the kernel's bounded queue, which reports an
// overflow as missed changes.
constexpr int reads_per_wait = 1;

// Enough reads for the longest queue the kernel keeps (16384 events by
// default), so that the destructor's last reading ends even while the folder
// keeps changing.
constexpr int reads_at_the_end = 128;

std::string os_message(int code) { return std::generic_category().message(code); }

std::string os_failure(int code) {
    return "Error in watcher: " + os_message(code) + " (os error " + std::to_string(code) + ")";
}

// Built up piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + text + "\"".
std::string quoted(const fs::path& path) {
    std::string text = path.string();
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

// "." and empty elements would otherwise show up in every reported path;
// ".." stays, since dropping it lexically can name another folder when a
// symbolic link is on the way.
fs::path without_dot_elements(const fs::path& path) {
    fs::path tidy;
    for (const auto& element : path) {
        if (element.empty() || element == ".") continue;
        tidy /= element;
    }
    return tidy;
}

// The folder that the path names now, links followed; nothing when it
// cannot be examined.
std::optional<files::FileIdentity> folder_at(const fs::path& path, int& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    if (!S_ISDIR(info.st_mode)) return files::FileIdentity{};
    return files::FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                               static_cast<std::uint64_t>(info.st_ino)};
}

// Whether the path still names the folder registered. Only a path that names
// nothing, or something else, says no: one that cannot be examined for a
// moment (no access) is given the benefit of the doubt.
bool still_at_its_path(const InotifyWatches::Watch& watch) {
    if (!watch.identity) return true;
    int error = 0;
    const std::optional<files::FileIdentity> now = folder_at(watch.folder, error);
    if (!now) return error != ENOENT && error != ENOTDIR;
    return *now == *watch.identity;
}

void remember_move_out(InotifyWatches& watches, std::uint32_t cookie, int wd) {
    watches.moves[watches.next_move % watches.moves.size()] = InotifyWatches::MoveOut{cookie, wd};
    ++watches.next_move;
}

bool take_move_out(InotifyWatches& watches, std::uint32_t cookie, int wd) {
    for (auto& move : watches.moves) {
        if (move && move->cookie == cookie && move->wd == wd) {
            move.reset();
            return true;
        }
    }
    return false;
}

void decode_event(const inotify_event& event, std::string_view name, InotifyWatches& watches,
                  DecodedEvents& out) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        out.messages.push_back(NotificationError{NotificationErrorKind::missed_changes,
                                                 "inotify event queue overflowed; some changes were missed",
                                                 {}});
        return;
    }
    auto found = watches.by_descriptor.find(event.wd);
    if (found == watches.by_descriptor.end()) return;
    InotifyWatches::Watch& watch = found->second;
    if ((event.mask & IN_IGNORED) != 0) {
        if (!watch.end_reported)
            out.messages.push_back(
                NotificationError{NotificationErrorKind::watch_ended,
                                  "Error in watcher: the watch on " + quoted(watch.folder) + " ended",
                                  {watch.folder}});
        watches.by_descriptor.erase(found);
        return;
    }
    // Events after a move of the folder itself would carry its old path.
    if (watch.end_reported) return;
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        const char* what = (event.mask & IN_MOVE_SELF) != 0 ? "was moved away"
                           : (event.mask & IN_UNMOUNT) != 0 ? "was unmounted"
                                                            : "was removed";
        out.messages.push_back(
            NotificationError{NotificationErrorKind::watch_ended,
                              "Error in watcher: the watched folder " + quoted(watch.folder) + " " + what,
                              {watch.folder}});
        watch.end_reported = true;
        if ((event.mask & IN_MOVE_SELF) != 0) out.watches_to_end.push_back(event.wd);
        return;
    }

    std::optional<NotificationKind> kind;
    if ((event.mask & IN_CREATE) != 0) {
        kind = NotificationKind::created;
    } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
        kind = NotificationKind::modified;
    } else if ((event.mask & IN_DELETE) != 0) {
        kind = NotificationKind::removed;
    } else if ((event.mask & IN_MOVED_FROM) != 0) {
        remember_move_out(watches, event.cookie, event.wd);
        kind = NotificationKind::removed;
    } else if ((event.mask & IN_MOVED_TO) != 0) {
        // Only a move out of this same folder makes it a rename; one from
        // another watched folder is an arrival here.
        kind = take_move_out(watches, event.cookie, event.wd) ? NotificationKind::modified
                                                              : NotificationKind::created;
    }
    if (!kind) return;
    out.messages.push_back(
        Notification{*kind, {name.empty() ? watch.folder : watch.folder / fs::path(name)}});
}

}  // namespace

void decode_inotify_events(std::span<const char> bytes, InotifyWatches& watches, DecodedEvents& out) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= bytes.size()) {
        inotify_event event;
        std::memcpy(&event, bytes.data() + offset, sizeof event);
        const char* name_start = bytes.data() + offset + sizeof event;
        const std::size_t name_room = std::min<std::size_t>(event.len, bytes.size() - offset - sizeof event);
        const std::string_view name(name_start, ::strnlen(name_start, name_room));
        offset += sizeof event + event.len;
        decode_event(event, name, watches, out);
    }
}

struct DirectoryWatcher::Service : channel::Source {
    std::mutex mutex;
    UniqueFd inotify;  // guarded by mutex; closed when the watch ends
    // Set once the watch has ended, to wake a receiver waiting on `inotify`
    // (a descriptor closed under a waiting poll does not wake it). Never
    // closed before the Service goes, so a waiting receiver cannot meet
    // another file under its number.
    UniqueFd ended;
    std::optional<channel::Sender<WatchMessage>> sender;  // guarded by mutex; released when the watch ends
    InotifyWatches watches;                               // guarded by mutex
    std::chrono::steady_clock::time_point next_path_check{};  // guarded by mutex
    // Large enough for many events per read; one event is at most
    // sizeof(inotify_event) + NAME_MAX + 1 bytes. Guarded by mutex.
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    // On the receiver's thread, while it waits for a message.
    void wait_and_send(std::chrono::milliseconds limit) override {
        try {
            wait_for_events(limit);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (inotify.valid()) {
                fail("Error in watcher: the watcher stopped unexpectedly");
                end_watch();
            }
        }
    }

    // Everything below runs with the mutex held.

    // Reads and reports what the kernel has queued, at most `reads` times.
    // False when the watch should end: the receiver is gone or reading failed.
    bool report_queued(int reads) {
        for (int read = 0; read < reads; ++read) {
            const ssize_t length = ::read(inotify.get(), buffer.data(), buffer.size());
            if (length < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                fail(os_failure(errno));
                return false;
            }
            DecodedEvents decoded;
            decode_inotify_events(std::span<const char>(buffer.data(), static_cast<std::size_t>(length)),
                                  watches, decoded);
            for (const int wd : decoded.watches_to_end) ::inotify_rm_watch(inotify.get(), wd);
            for (WatchMessage& message : decoded.messages) {
                if (!send_message(*sender, std::move(message))) return false;
            }
        }
        return true;
    }

    // Ends the watch of every folder that its path no longer names, as a
    // folder moved away ends it, at most once per path_check_interval. False
    // when the receiver is gone.
    bool report_folders_replaced() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_path_check) return true;
        next_path_check = now + path_check_interval;
        for (auto& [wd, watch] : watches.by_descriptor) {
            if (watch.end_reported || still_at_its_path(watch)) continue;
            watch.end_reported = true;
            // Its IN_IGNORED then only removes the entry.
            ::inotify_rm_watch(inotify.get(), wd);
            if (!sender->send(NotificationError{NotificationErrorKind::watch_ended,
                                                "Error in watcher: the watched folder " +
                                                    quoted(watch.folder) + " is no longer at its path",
                                                {watch.folder}}))
                return false;
        }
        return true;
    }

    void fail(std::string message) {
        sender->send(NotificationError{NotificationErrorKind::failed, std::move(message), {}});
    }

    // Ends every registration at once and lets go of the channel.
    void end_watch() {
        watches.by_descriptor.clear();
        inotify.reset();
        sender.reset();
        std::uint64_t one = 1;
        // Cannot fail short of the counter overflowing, and one write is enough.
        [[maybe_unused]] ssize_t written = ::write(ended.get(), &one, sizeof one);
    }

private:
    void wait_for_events(std::chrono::milliseconds limit) {
        std::array<pollfd, 2> fds{};
        {
            std::lock_guard lock(mutex);
            if (!inotify.valid()) return;
            fds = {pollfd{inotify.get(), POLLIN, 0}, pollfd{ended.get(), POLLIN, 0}};
            // A receiver that waits long still has the paths looked at on
            // time: the channel asks again for the rest of its wait.
            const auto to_check = std::chrono::ceil<std::chrono::milliseconds>(
                next_path_check - std::chrono::steady_clock::now());
            limit = std::clamp(to_check, std::chrono::milliseconds(0), limit);
        }
        const int polled = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
        const int poll_error = errno;
        std::lock_guard lock(mutex);
        // Ended by the destructor meanwhile: the number polled may already name another file.
        if (!inotify.valid()) return;
        if (polled < 0) {
            if (poll_error == EINTR) return;
            fail(os_failure(poll_error));
            end_watch();
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            fail("Error in watcher: the inotify descriptor failed");
            end_watch();
            return;
        }
        if ((fds[0].revents & POLLIN) != 0 && !report_queued(reads_per_wait)) {
            end_watch();
            return;
        }
        if (!report_folders_replaced()) end_watch();
    }
};

namespace {

using Service = DirectoryWatcher::Service;

}  // namespace

Result<Done> register_folder(Service& service, const fs::path& folder) {
    fs::path absolute = without_dot_elements(folder);

    // Held from the registration to the map entry, so no event meets a watch
    // descriptor that cannot be named.
    std::lock_guard lock(service.mutex);
    if (!service.inotify.valid())
        return Result<Done>::failure("Error in watcher: the watcher has stopped; cannot watch " +
                                     quoted(absolute));
    // The system would read the path only up to a NUL inside it, and watch another folder.
    if (absolute.native().find('\0') != std::string::npos)
        return Result<Done>::failure("Input watch path is neither a file nor a directory.");
    // Taken before the registration: should the folder be replaced in
    // between, the first check ends the watch rather than keep the wrong one.
    int error = 0;
    const std::optional<files::FileIdentity> identity = folder_at(absolute, error);
    int wd = ::inotify_add_watch(service.inotify.get(), absolute.c_str(), watch_mask);
    if (wd < 0) {
        int code = errno;
        if (code == ENOENT)
            return Result<Done>::failure("Input watch path is neither a file nor a directory.");
        return Result<Done>::failure(os_failure(code) + " watching " + quoted(absolute));
    }
    // Watching the same folder again gives the same descriptor; the entry starts afresh.
    service.watches.by_descriptor.insert_or_assign(
        wd, InotifyWatches::Watch{std::move(absolute), false, identity});
    return Result<Done>::success(Done{});
}

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(
    channel::Sender<WatchMessage> notifications) {
    using Created = Result<std::unique_ptr<DirectoryWatcher>>;
    auto service = std::make_shared<Service>();
    service->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!service->inotify.valid()) return Created::failure(os_failure(errno));
    service->ended.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!service->ended.valid()) return Created::failure(os_failure(errno));
    bound_queue(notifications);
    notifications.set_source(service);
    service->sender.emplace(std::move(notifications));
    return Created::success(std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(service)));
}

DirectoryWatcher::~DirectoryWatcher() {
    try {
        std::lock_guard lock(service_->mutex);
        // Already ended when reading failed.
        if (service_->inotify.valid()) {
            // What the kernel queued before now is still reported.
            service_->report_queued(reads_at_the_end);
            service_->end_watch();
        }
    } catch (...) {
    }
}

}  // namespace kestrone::directory_watcher
