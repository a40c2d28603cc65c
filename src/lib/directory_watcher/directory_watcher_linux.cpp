#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/unique_fd.h"
#include "directory_watcher/directory_watcher.h"
#include "directory_watcher/inotify_events_linux.h"

#ifndef __linux__
static_assert(false, "directory_watcher_linux.cpp builds on Linux only");
#endif

// The watcher on inotify.
//
// One inotify instance per watcher, read by a detached thread of the watcher's
// own. The watcher and the thread share the Service: the two descriptors, the
// sending end of the channel and what decoding remembers, all under one mutex.
// The thread polls without the mutex and reads with it; inotify is non-blocking,
// so nobody ever waits on the mutex for more than one batch of events.
//
// The destructor, under the mutex, reports what the kernel had queued by then,
// closes the inotify descriptor and releases the sending end, then signals the
// eventfd. So an ended watcher gives its inotify instance back to the system at
// once (the system allows only a few per user) and its channel closes as soon
// as the receiver has taken what was queued, however late the thread gets to
// run. The thread only finds the watch ended, closes the eventfd and goes. A
// descriptor number may be reused once closed, so the thread looks at the
// descriptors again under the mutex after every poll before it touches them.
namespace kestrone::directory_watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Reads per wake-up: a folder that changes without pause must not keep the
// mutex from a watcher being destroyed for long.
constexpr int reads_per_wakeup = 16;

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

struct DirectoryWatcher::Service {
    std::mutex mutex;
    UniqueFd inotify;       // guarded by mutex; closed when the watch ends
    UniqueFd stop_request;  // guarded by mutex; closed by the watcher's thread only, as it ends
    std::optional<channel::Sender<WatchMessage>> sender;  // guarded by mutex; released when the watch ends
    InotifyWatches watches;                               // guarded by mutex
    // Large enough for many events per read; one event is at most
    // sizeof(inotify_event) + NAME_MAX + 1 bytes. Guarded by mutex.
    std::vector<char> buffer = std::vector<char>(64 * 1024);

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
                if (!sender->send(std::move(message))) return false;
            }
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
    }
};

namespace {

using Service = DirectoryWatcher::Service;

void run_watcher_thread(const std::shared_ptr<Service>& service) {
    for (;;) {
        std::array<pollfd, 2> fds{};
        {
            std::lock_guard lock(service->mutex);
            if (!service->inotify.valid()) return;
            fds = {pollfd{service->inotify.get(), POLLIN, 0}, pollfd{service->stop_request.get(), POLLIN, 0}};
        }
        const int polled = ::poll(fds.data(), fds.size(), -1);
        const int poll_error = errno;
        std::lock_guard lock(service->mutex);
        // Ended by the destructor meanwhile: the numbers polled may already name other files.
        if (!service->inotify.valid()) return;
        if (polled < 0) {
            if (poll_error == EINTR) continue;
            service->fail(os_failure(poll_error));
            service->end_watch();
            return;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            service->fail("Error in watcher: the inotify descriptor failed");
            service->end_watch();
            return;
        }
        if ((fds[0].revents & POLLIN) != 0 && !service->report_queued(reads_per_wakeup)) {
            service->end_watch();
            return;
        }
    }
}

void watcher_thread(std::shared_ptr<Service> service) noexcept {
    try {
        run_watcher_thread(service);
    } catch (...) {
        try {
            std::lock_guard lock(service->mutex);
            if (service->inotify.valid()) {
                service->fail("Error in watcher: the watcher stopped unexpectedly");
                service->end_watch();
            }
        } catch (...) {
        }
    }
    try {
        std::lock_guard lock(service->mutex);
        service->stop_request.reset();
    } catch (...) {
    }
}

Result<Done> register_folder(Service& service, const fs::path& folder) {
    fs::path absolute = folder;
    if (folder.is_relative()) {
        std::error_code error;
        fs::path current = fs::current_path(error);
        if (error)
            return Result<Done>::failure(error.message() + " (os error " + std::to_string(error.value()) +
                                         ")");
        absolute = current / folder;
    }
    absolute = without_dot_elements(absolute);

    // Held from the registration to the map entry, so no event meets a watch
    // descriptor that cannot be named.
    std::lock_guard lock(service.mutex);
    if (!service.inotify.valid())
        return Result<Done>::failure("Error in watcher: the watcher has stopped; cannot watch " +
                                     quoted(absolute));
    // The system would read the path only up to a NUL inside it, and watch another folder.
    if (absolute.native().find('\0') != std::string::npos)
        return Result<Done>::failure("Input watch path is neither a file nor a directory.");
    int wd = ::inotify_add_watch(service.inotify.get(), absolute.c_str(), watch_mask);
    if (wd < 0) {
        int code = errno;
        if (code == ENOENT)
            return Result<Done>::failure("Input watch path is neither a file nor a directory.");
        return Result<Done>::failure(os_failure(code) + " watching " + quoted(absolute));
    }
    // Watching the same folder again gives the same descriptor; the entry starts afresh.
    service.watches.by_descriptor.insert_or_assign(wd, InotifyWatches::Watch{std::move(absolute), false});
    return Result<Done>::success(Done{});
}

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(
    channel::Sender<WatchMessage> notifications) {
    using Created = Result<std::unique_ptr<DirectoryWatcher>>;
    auto service = std::make_shared<Service>();
    service->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!service->inotify.valid()) return Created::failure(os_failure(errno));
    service->stop_request.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!service->stop_request.valid()) return Created::failure(os_failure(errno));
    service->sender.emplace(std::move(notifications));

    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(service));
    try {
        std::thread(watcher_thread, service).detach();
    } catch (const std::system_error& error) {
        return Created::failure(os_failure(error.code().value()));
    }
    return Created::success(std::move(watcher));
}

Result<Done> DirectoryWatcher::watch_folder(const fs::path& folder) {
    return register_folder(*service_, folder);
}

FolderRegistrar DirectoryWatcher::registrar() const { return FolderRegistrar(service_); }

Result<Done> FolderRegistrar::watch_folder(const fs::path& folder) const {
    const std::shared_ptr<DirectoryWatcher::Service> service = service_.lock();
    if (!service) return Result<Done>::failure("Error in watcher: the watcher has stopped");
    return register_folder(*service, folder);
}

DirectoryWatcher::~DirectoryWatcher() {
    try {
        std::lock_guard lock(service_->mutex);
        // Already ended when the thread ended by itself.
        if (service_->inotify.valid()) {
            // What the kernel queued before now is still reported.
            service_->report_queued(reads_at_the_end);
            service_->end_watch();
        }
        if (service_->stop_request.valid()) {
            std::uint64_t one = 1;
            // Cannot fail short of the counter overflowing, and one write is enough.
            [[maybe_unused]] ssize_t written = ::write(service_->stop_request.get(), &one, sizeof one);
        }
    } catch (...) {
    }
}

}  // namespace kestrone::directory_watcher
