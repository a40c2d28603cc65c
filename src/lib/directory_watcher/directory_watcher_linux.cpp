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

#ifndef __linux__
static_assert(false, "directory_watcher_linux.cpp builds on Linux only");
#endif

// The watcher on inotify.
//
// One inotify instance per watcher, read by a detached thread of the watcher's
// own. The thread, not the watcher object, owns the sending end of the
// channel, so the channel closes exactly when the thread is done with it.
// The watcher and the thread share the Service: it holds the two descriptors
// and the map from watch descriptors to folders. Only the thread closes the
// descriptors, and it does so under the mutex, so the other thread's uses
// (adding a watch, asking to stop) take the mutex too and check that the
// descriptor is still there: a descriptor number may be reused once closed.
//
// The destructor only signals the eventfd. Before it ends, the thread still
// reports what the kernel had queued by then, so a change made before the
// watcher went is not lost to the race between the two threads.
namespace kestrone::directory_watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t watch_mask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// A rename shows as a pair of events sharing a cookie; the two are queued
// together, so only the last few need remembering.
constexpr std::size_t remembered_moves = 16;

// Reads per wake-up: a folder that changes without pause must not keep the
// thread from seeing a stop request.
constexpr int reads_per_wakeup = 64;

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

}  // namespace

struct DirectoryWatcher::Service {
    struct Watch {
        fs::path folder;
        bool end_reported = false;  // set once the watch's end has been told to the receiver
    };

    std::mutex mutex;
    UniqueFd inotify;              // closed under mutex, by the watcher's thread only
    UniqueFd stop_request;         // closed under mutex, by the watcher's thread only
    std::map<int, Watch> watches;  // guarded by mutex
};

namespace {

using Service = DirectoryWatcher::Service;

struct MoveOut {
    std::uint32_t cookie;
    int wd;
};

// The watcher's thread. Owns the sending end for as long as it runs.
class Reader {
public:
    Reader(Service& service, channel::Sender<WatchMessage>& sender)
        : service_(service),
          sender_(sender),
          inotify_fd_(service.inotify.get()),
          stop_fd_(service.stop_request.get()) {}

    void run() {
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                fail(errno);
                return;
            }
            if (fds[1].revents != 0) {
                // What the kernel queued before the stop request is still reported.
                read_available();
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                sender_.send(NotificationError{"Error in watcher: the inotify descriptor failed", {}});
                return;
            }
            if ((fds[0].revents & POLLIN) != 0 && !read_available()) return;
        }
    }

private:
    // False when the thread should end: the receiver is gone or reading failed.
    bool read_available() {
        for (int reads = 0; reads < reads_per_wakeup; ++reads) {
            ssize_t length = ::read(inotify_fd_, buffer_.data(), buffer_.size());
            if (length < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                fail(errno);
                return false;
            }
            if (!handle_events(static_cast<std::size_t>(length))) return false;
        }
        return true;
    }

    bool handle_events(std::size_t length) {
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= length) {
            inotify_event event;
            std::memcpy(&event, buffer_.data() + offset, sizeof event);
            const char* name_start = buffer_.data() + offset + sizeof event;
            std::size_t name_room = std::min<std::size_t>(event.len, length - offset - sizeof event);
            std::string_view name(name_start, ::strnlen(name_start, name_room));
            offset += sizeof event + event.len;
            if (!handle(event, name)) return false;
        }
        return true;
    }

    bool handle(const inotify_event& event, std::string_view name) {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
            return sender_.send(
                NotificationError{"inotify event queue overflowed; some changes were missed", {}});

        std::optional<fs::path> folder;
        std::optional<std::string> ended;
        {
            std::lock_guard lock(service_.mutex);
            auto found = service_.watches.find(event.wd);
            if (found == service_.watches.end()) return true;
            Service::Watch& watch = found->second;
            if ((event.mask & IN_IGNORED) != 0) {
                if (!watch.end_reported)
                    ended = "Error in watcher: the watch on " + quoted(watch.folder) + " ended";
                folder = watch.folder;
                service_.watches.erase(found);
            } else if (watch.end_reported) {
                // Events after a move of the folder itself would carry its old path.
                return true;
            } else if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
                const char* what = (event.mask & IN_MOVE_SELF) != 0 ? "was moved away"
                                   : (event.mask & IN_UNMOUNT) != 0 ? "was unmounted"
                                                                    : "was removed";
                ended = "Error in watcher: the watched folder " + quoted(watch.folder) + " " + what;
                watch.end_reported = true;
                folder = watch.folder;
                // A moved folder keeps its watch; end it, its paths would be wrong.
                if ((event.mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(inotify_fd_, event.wd);
            } else {
                folder = watch.folder;
            }
        }
        if (ended) return sender_.send(NotificationError{std::move(*ended), {*folder}});
        if ((event.mask & IN_IGNORED) != 0) return true;

        fs::path path = name.empty() ? *folder : *folder / fs::path(name);
        std::optional<NotificationKind> kind;
        if ((event.mask & IN_CREATE) != 0) {
            kind = NotificationKind::created;
        } else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
            kind = NotificationKind::modified;
        } else if ((event.mask & IN_DELETE) != 0) {
            kind = NotificationKind::removed;
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            remember_move_out(event.cookie, event.wd);
            kind = NotificationKind::removed;
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            // Only a move out of this same folder makes it a rename; one from
            // another watched folder is an arrival here.
            kind = take_move_out(event.cookie, event.wd) ? NotificationKind::modified
                                                         : NotificationKind::created;
        }
        if (!kind) return true;
        return sender_.send(Notification{*kind, {std::move(path)}});
    }

    void remember_move_out(std::uint32_t cookie, int wd) {
        moves_[next_move_ % moves_.size()] = MoveOut{cookie, wd};
        ++next_move_;
    }

    bool take_move_out(std::uint32_t cookie, int wd) {
        for (auto& move : moves_) {
            if (move && move->cookie == cookie && move->wd == wd) {
                move.reset();
                return true;
            }
        }
        return false;
    }

    void fail(int code) { sender_.send(NotificationError{os_failure(code), {}}); }

    Service& service_;
    channel::Sender<WatchMessage>& sender_;
    const int inotify_fd_;
    const int stop_fd_;
    std::array<std::optional<MoveOut>, remembered_moves> moves_{};
    std::size_t next_move_ = 0;
    // Large enough for many events per read; one event is at most
    // sizeof(inotify_event) + NAME_MAX + 1 bytes.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
};

void run_watcher_thread(std::shared_ptr<Service> service, channel::Sender<WatchMessage> sender) noexcept {
    try {
        // On the heap: the read buffer is too big for a thread's stack to take lightly.
        auto reader = std::make_unique<Reader>(*service, sender);
        reader->run();
    } catch (...) {
        try {
            sender.send(NotificationError{"Error in watcher: the watcher stopped unexpectedly", {}});
        } catch (...) {
        }
    }
    try {
        std::lock_guard lock(service->mutex);
        service->watches.clear();
        service->inotify.reset();  // ends every registration at once
        service->stop_request.reset();
    } catch (...) {
    }
    // The sending end goes last, so the receiver sees the channel close only
    // after the registrations have ended.
    { auto released = std::move(sender); }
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

    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(service));
    try {
        std::thread([service, sender = std::move(notifications)]() mutable noexcept {
            run_watcher_thread(std::move(service), std::move(sender));
        }).detach();
    } catch (const std::system_error& error) {
        return Created::failure(os_failure(error.code().value()));
    }
    return Created::success(std::move(watcher));
}

Result<Done> DirectoryWatcher::watch_folder(const fs::path& folder) {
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

    // Held from the registration to the map entry, so the thread never meets
    // a watch descriptor it cannot name.
    std::lock_guard lock(service_->mutex);
    if (!service_->inotify.valid())
        return Result<Done>::failure("Error in watcher: the watcher has stopped; cannot watch " +
                                     quoted(absolute));
    // The system would read the path only up to a NUL inside it, and watch another folder.
    if (absolute.native().find('\0') != std::string::npos)
        return Result<Done>::failure("Input watch path is neither a file nor a directory.");
    int wd = ::inotify_add_watch(service_->inotify.get(), absolute.c_str(), watch_mask);
    if (wd < 0) {
        int code = errno;
        if (code == ENOENT)
            return Result<Done>::failure("Input watch path is neither a file nor a directory.");
        return Result<Done>::failure(os_failure(code) + " watching " + quoted(absolute));
    }
    // Watching the same folder again gives the same descriptor; the entry starts afresh.
    service_->watches.insert_or_assign(wd, Service::Watch{std::move(absolute), false});
    return Result<Done>::success(Done{});
}

DirectoryWatcher::~DirectoryWatcher() {
    try {
        std::lock_guard lock(service_->mutex);
        // Already closed when the thread ended by itself.
        if (service_->stop_request.valid()) {
            std::uint64_t one = 1;
            // Cannot fail short of the counter overflowing, and one write is enough.
            [[maybe_unused]] ssize_t written = ::write(service_->stop_request.get(), &one, sizeof one);
        }
    } catch (...) {
    }
}

}  // namespace kestrone::directory_watcher
