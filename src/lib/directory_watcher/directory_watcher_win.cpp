#if !defined(_WIN32)
static_assert(false, "directory_watcher_win.cpp builds on Windows only");
#endif

#include <windows.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/win32.h"
#include "directory_watcher/directory_watcher.h"
#include "directory_watcher/long_names_win.h"
#include "directory_watcher/watcher_parts.h"
#include "files/files.h"

// The watcher on ReadDirectoryChangesW.
//
// Each watcher has a detached thread of its own, which owns the sending end of
// the channel and every folder handle, and issues every read: the system ties
// a pending read to the thread that issued it. Registrations are handed to
// that thread, which acknowledges each once its first read is pending (or has
// failed). The destructor only sets the stop request and wakes the thread.
// Before it ends, the thread still reports reads that had completed by then,
// then cancels the rest and waits until the system has let go of their
// buffers.
namespace kestrone::directory_watcher {

namespace fs = std::filesystem;
using win32::UniqueHandle;

namespace {

constexpr DWORD change_filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// 64 KiB is the most a read on a network share can return.
constexpr std::size_t read_buffer_size = 64 * 1024;

// How often the folders' identities are checked: a folder deleted or moved
// away is not always reported by a failed read (under Wine never), and a
// folder made again under the name would otherwise go unwatched for good.
constexpr DWORD identity_check_ms = 250;

// The folder's volume and index, or nothing when it cannot be opened.
std::optional<files::FileIdentity> identity_of(HANDLE item) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(item, &info)) return std::nullopt;
    return files::FileIdentity{info.dwVolumeSerialNumber,
                               (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// A folder deleted while a watch holds it stays, marked for deletion, until
// the last handle on it goes.
bool delete_pending(HANDLE item) {
    FILE_STANDARD_INFO info{};
    return ::GetFileInformationByHandleEx(item, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

std::optional<files::FileIdentity> identity_of(const fs::path& folder) {
    const std::wstring native = win32::system_path(folder);
    if (native.empty()) return std::nullopt;
    UniqueHandle item(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.valid()) return std::nullopt;
    return identity_of(item.get());
}

std::string quoted(const fs::path& path) {
    std::string text = files::path_text(path);
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

std::string watch_failure(DWORD code, const fs::path& folder) {
    return "Error in watcher: " + win32::error_message(code) + " watching " + quoted(folder);
}

// One folder being watched: its handle and the read pending on it.
struct Watch {
    fs::path folder;
    UniqueHandle directory;
    std::optional<files::FileIdentity> identity;  // of the folder watched, taken from its handle
    UniqueHandle completed;                       // signalled when the pending read completes
    OVERLAPPED overlapped{};
    bool pending = false;
    // The system writes FILE_NOTIFY_INFORMATION records here, DWORD-aligned.
    alignas(DWORD) std::array<std::byte, read_buffer_size> buffer{};

    // False, with the error code, when the read cannot be issued.
    std::optional<DWORD> start_read() {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = completed.get();
        if (!::ReadDirectoryChangesW(directory.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FALSE,
                                     change_filter, nullptr, &overlapped, nullptr))
            return ::GetLastError();
        pending = true;
        return std::nullopt;
    }

    // Cancels the pending read and waits until the system no longer writes to the buffer.
    void cancel() {
        if (!pending) return;
        DWORD ignored = 0;
        ::CancelIoEx(directory.get(), &overlapped);
        ::GetOverlappedResult(directory.get(), &overlapped, &ignored, TRUE);
        pending = false;
    }
};

struct Registration {
    fs::path folder;
    UniqueHandle directory;
    std::optional<std::string> failure;  // set by the thread with the acknowledgement
    bool acknowledged = false;
};

}  // namespace

struct DirectoryWatcher::Service {
    UniqueHandle wake;  // auto-reset; set when a registration or the stop request waits

    std::mutex mutex;
    std::condition_variable acknowledged;
    std::deque<std::shared_ptr<Registration>> registrations;  // guarded by mutex
    bool stop_requested = false;                              // guarded by mutex
    bool thread_ended = false;                                // guarded by mutex
};

namespace {

using Service = DirectoryWatcher::Service;

class Reader {
public:
    Reader(Service& service, channel::Sender<WatchMessage>& sender) : service_(service), sender_(sender) {}

    ~Reader() {
        for (auto& watch : watches_) watch->cancel();
    }

    void run() {
        for (;;) {
            std::vector<HANDLE> handles{service_.wake.get()};
            for (const auto& watch : watches_) handles.push_back(watch->completed.get());
            const DWORD woken = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                         FALSE, identity_check_ms);
            if (woken == WAIT_FAILED) {
                sender_.send(NotificationError{NotificationErrorKind::failed,
                                               "Error in watcher: " + win32::error_message(::GetLastError()),
                                               {}});
                return;
            }
            if (take_registrations()) {
                // What the system completed before the stop request is still reported.
                report_completed();
                return;
            }
            if (!report_completed() || !report_folders_gone()) return;
        }
    }

private:
    // Starts the waiting registrations and acknowledges each; true once stop is requested.
    bool take_registrations() {
        std::unique_lock lock(service_.mutex);
        while (!service_.registrations.empty()) {
            std::shared_ptr<Registration> registration = std::move(service_.registrations.front());
            service_.registrations.pop_front();
            registration->failure = start(*registration);
            registration->acknowledged = true;
        }
        service_.acknowledged.notify_all();
        return service_.stop_requested;
    }

    std::optional<std::string> start(Registration& registration) {
        if (watches_.size() >= MAXIMUM_WAIT_OBJECTS - 1)
            return "Error in watcher: too many folders for one watcher; cannot watch " +
                   quoted(registration.folder);
        // A folder registered again (made anew after its watch ended, or
        // twice) is watched through the new handle only, so nothing is
        // reported twice.
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if ((*it)->folder == registration.folder) {
                (*it)->cancel();
                watches_.erase(it);
                break;
            }
        }
        auto watch = std::make_unique<Watch>();
        watch->folder = registration.folder;
        watch->directory = std::move(registration.directory);
        watch->identity = identity_of(watch->directory.get());
        watch->completed.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!watch->completed.valid()) return watch_failure(::GetLastError(), watch->folder);
        if (const std::optional<DWORD> error = watch->start_read())
            return watch_failure(*error, watch->folder);
        watches_.push_back(std::move(watch));
        return std::nullopt;
    }

    // Reports every completed read and issues the next. False when the thread should end.
    bool report_completed() {
        for (auto it = watches_.begin(); it != watches_.end();) {
            Watch& watch = **it;
            DWORD length = 0;
            if (!::GetOverlappedResult(watch.directory.get(), &watch.overlapped, &length, FALSE)) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_IO_INCOMPLETE) {
                    ++it;
                    continue;
                }
                watch.pending = false;
                if (error == ERROR_NOTIFY_ENUM_DIR) {
                    // The system's buffer overflowed; the watch goes on.
                    if (!report_overflow(watch)) return false;
                } else {
                    // The folder was deleted or became unreachable: the watch has ended.
                    const std::string message =
                        error == ERROR_ACCESS_DENIED
                            ? "Error in watcher: the watched folder " + quoted(watch.folder) + " was removed"
                            : watch_failure(error, watch.folder);
                    if (!sender_.send(
                            NotificationError{NotificationErrorKind::watch_ended, message, {watch.folder}}))
                        return false;
                    it = watches_.erase(it);
                    continue;
                }
            } else {
                watch.pending = false;
                // Nothing returned means the changes did not fit into the buffer and were dropped.
                if (length == 0 ? !report_overflow(watch) : !report_changes(watch, length)) return false;
            }
            ::ResetEvent(watch.completed.get());
            if (const std::optional<DWORD> error = watch.start_read()) {
                if (!sender_.send(NotificationError{NotificationErrorKind::watch_ended,
                                                    watch_failure(*error, watch.folder),
                                                    {watch.folder}}))
                    return false;
                it = watches_.erase(it);
                continue;
            }
            ++it;
        }
        return true;
    }

    // Ends the watch of every folder that is no longer there under its name:
    // deleted, moved away, or replaced by another folder. False when the
    // thread should end.
    bool report_folders_gone() {
        // A busy folder wakes the thread often; the folders are looked at only at the pace.
        const ULONGLONG now = ::GetTickCount64();
        if (now - last_identity_check_ < identity_check_ms) return true;
        last_identity_check_ = now;
        for (auto it = watches_.begin(); it != watches_.end();) {
            Watch& watch = **it;
            if (!watch.identity ||
                (identity_of(watch.folder) == watch.identity && !delete_pending(watch.directory.get()))) {
                ++it;
                continue;
            }
            watch.cancel();
            // Let go of the folder first: one deleted is gone only once nobody holds it.
            const fs::path gone = watch.folder;
            it = watches_.erase(it);
            if (!sender_.send(NotificationError{
                    NotificationErrorKind::watch_ended,
                    "Error in watcher: the watched folder " + quoted(gone) + " was removed or moved away",
                    {gone}}))
                return false;
        }
        return true;
    }

    bool report_overflow(const Watch& watch) {
        return sender_.send(NotificationError{
            NotificationErrorKind::missed_changes,
            "Error in watcher: too many changes at once in " + quoted(watch.folder) + "; some were missed",
            {watch.folder}});
    }

    bool report_changes(const Watch& watch, DWORD length) {
        std::size_t offset = 0;
        for (;;) {
            if (offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) > length) return true;
            FILE_NOTIFY_INFORMATION record;
            std::memcpy(&record, watch.buffer.data() + offset, offsetof(FILE_NOTIFY_INFORMATION, FileName));
            const std::size_t name_start = offset + offsetof(FILE_NOTIFY_INFORMATION, FileName);
            const std::size_t name_bytes = std::min<std::size_t>(record.FileNameLength, length - name_start);
            std::wstring name(name_bytes / sizeof(wchar_t), L'\0');
            std::memcpy(name.data(), watch.buffer.data() + name_start, name.size() * sizeof(wchar_t));

            std::optional<NotificationKind> kind;
            switch (record.Action) {
                case FILE_ACTION_ADDED:
                    kind = NotificationKind::created;
                    break;
                case FILE_ACTION_MODIFIED:
                case FILE_ACTION_RENAMED_NEW_NAME:  // renamed within the folder: under its new name
                    kind = NotificationKind::modified;
                    break;
                case FILE_ACTION_REMOVED:
                case FILE_ACTION_RENAMED_OLD_NAME:
                    kind = NotificationKind::removed;
                    break;
                default:
                    break;
            }
            if (kind) {
                // A name the system gave in its short form is judged, and reported, by its long one.
                if (record.Action != FILE_ACTION_REMOVED && record.Action != FILE_ACTION_RENAMED_OLD_NAME)
                    name = long_entry_name(watch.folder, std::move(name));
                if (!send_message(sender_, Notification{*kind, {watch.folder / fs::path(std::move(name))}}))
                    return false;
            }
            if (record.NextEntryOffset == 0) return true;
            offset += record.NextEntryOffset;
        }
    }

    Service& service_;
    channel::Sender<WatchMessage>& sender_;
    std::vector<std::unique_ptr<Watch>> watches_;
    ULONGLONG last_identity_check_ = 0;
};

void run_watcher_thread(std::shared_ptr<Service> service, channel::Sender<WatchMessage> sender) noexcept {
    try {
        auto reader = std::make_unique<Reader>(*service, sender);
        reader->run();
        reader.reset();  // cancels what is pending and closes the folders
    } catch (...) {
        try {
            sender.send(NotificationError{
                NotificationErrorKind::failed, "Error in watcher: the watcher stopped unexpectedly", {}});
        } catch (...) {
        }
    }
    try {
        std::lock_guard lock(service->mutex);
        service->thread_ended = true;
        // A registration still waiting gets its answer: the thread will not take it.
        for (auto& registration : service->registrations) {
            registration->failure = "Error receiving from command channel";
            registration->acknowledged = true;
        }
        service->registrations.clear();
        service->acknowledged.notify_all();
    } catch (...) {
    }
    // The sending end goes last, so the receiver sees the channel close only
    // after the folders have been let go.
    { auto released = std::move(sender); }
}

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(
    channel::Sender<WatchMessage> notifications) {
    using Created = Result<std::unique_ptr<DirectoryWatcher>>;
    auto service = std::make_shared<Service>();
    service->wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!service->wake.valid()) return Created::failure("Failed to create wakeup semaphore.");

    bound_queue(notifications);
    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(service));
    try {
        std::thread([service, sender = std::move(notifications)]() mutable noexcept {
            run_watcher_thread(std::move(service), std::move(sender));
        }).detach();
    } catch (const std::system_error& error) {
        return Created::failure("Error in watcher: " +
                                win32::error_message(static_cast<DWORD>(error.code().value())));
    }
    return Created::success(std::move(watcher));
}

Result<Done> register_folder(Service& service, const fs::path& absolute) {
    const std::wstring native = win32::system_path(absolute);
    if (native.empty()) return Result<Done>::failure("Input watch path is neither a file nor a directory.");
    auto registration = std::make_shared<Registration>();
    registration->folder = absolute;
    // Shared with everyone, so that the game can still rename or delete the folder;
    // its attributes give the identity that tells whether it is still there.
    registration->directory.reset(::CreateFileW(native.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!registration->directory.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return Result<Done>::failure("Input watch path is neither a file nor a directory.");
        return Result<Done>::failure(watch_failure(error, absolute));
    }

    std::unique_lock lock(service.mutex);
    if (service.thread_ended || service.stop_requested)
        return Result<Done>::failure("Error in watcher: the watcher has stopped; cannot watch " +
                                     quoted(absolute));
    service.registrations.push_back(registration);
    ::SetEvent(service.wake.get());
    service.acknowledged.wait(lock, [&] { return registration->acknowledged; });
    if (registration->failure) return Result<Done>::failure(*registration->failure);
    return Result<Done>::success(Done{});
}

std::wstring long_entry_name(const fs::path& folder, std::wstring name) {
    if (name.find(L'~') == std::wstring::npos) return name;
    const std::wstring short_path = win32::system_path(folder / name);
    if (short_path.empty()) return name;
    std::wstring long_path(short_path.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetLongPathNameW(short_path.c_str(), long_path.data(), static_cast<DWORD>(long_path.size()));
        // Gone already, or out of reach: the name stays as the system gave it.
        if (length == 0) return name;
        if (length < long_path.size()) {
            long_path.resize(length);
            break;
        }
        long_path.resize(length);
    }
    return fs::path(long_path).filename().native();
}

DirectoryWatcher::~DirectoryWatcher() {
    try {
        std::lock_guard lock(service_->mutex);
        service_->stop_requested = true;
        ::SetEvent(service_->wake.get());
    } catch (...) {
    }
}

}  // namespace kestrone::directory_watcher
