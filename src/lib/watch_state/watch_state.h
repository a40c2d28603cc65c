#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "combat_log/combat_log.h"
#include "directory_watcher/directory_watcher.h"
#include "files/files.h"

// The process-wide state that ties a watch together: the stop flag of the
// running log tail worker, and the slot that owns the current directory
// watcher. Each has a lock of its own; no lock covers both, and neither is
// held for file-system work or while waiting.
namespace kestrone::watch_state {

// The folder a watch is on: the path it was started on, and the folder's
// identity. A path names whatever folder is there now, so only the identity
// tells a later start whether it is on the same folder: a link pointed
// elsewhere, or another folder put where this one was renamed away from, is
// another folder under the same spelling, and this folder renamed, or
// reached through a link, is the same one under another.
struct WatchedFolder {
    std::filesystem::path path;
    std::optional<files::FolderIdentity> identity;  // nothing when it could not be examined

    // The folder that `path` leads to now.
    static WatchedFolder at(std::filesystem::path path) {
        std::optional<files::FolderIdentity> identity = files::folder_identity(path);
        return {std::move(path), identity};
    }

    // A folder that could not be examined is the same as none: a start on it
    // begins afresh rather than risk carrying on with another folder's record.
    bool same_folder_as(const WatchedFolder& other) const {
        return identity && other.identity && *identity == *other.identity;
    }
};

// Where a worker has got to: its folder, the log it follows with the
// position up to which it has delivered, and every log the watch has seen
// (followed, or passed over as already there). A start on the same folder
// carries on from here, so that a restart neither loses nor repeats a line,
// and takes exactly the logs not seen yet as new sessions. A position is
// made for every event, and kept by each event's receipt until a page takes
// it, so what changes only with a session (the folder, the log's path, the
// record of seen logs) is shared between positions, not copied.
struct WorkerPosition {
    std::shared_ptr<const WatchedFolder> folder = std::make_shared<const WatchedFolder>();
    std::optional<combat_log::LogCursor> log;
    std::shared_ptr<const combat_log::SeenLogs> seen = std::make_shared<const combat_log::SeenLogs>();
};

// The stop flag of one worker. Every worker has its own, so a later start can
// never clear a stop meant for the worker before it. The worker delivers its
// events through deliver(), under the flag's lock, so once set() has returned
// that worker delivers nothing more, and set() hands back exactly how far it
// had delivered.
//
// Threads: the worker calls is_set() and deliver(); a command calls set().
// Since set() waits for an emission in progress, an emission must never wait
// for the thread that runs commands (the window's sink posts to its loop).
class StopFlag {
public:
    explicit StopFlag(WorkerPosition start)
        : position_(std::make_shared<const WorkerPosition>(std::move(start))) {}

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    // Asks the worker to end. Waits only for an emission in progress.
    WorkerPosition set() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        return *position_;
    }

    // Unless the flag is set: runs emit and records that the worker has
    // delivered up to `after`. False once the flag is set.
    bool deliver(std::shared_ptr<const WorkerPosition> after, const std::function<void()>& emit) {
        std::lock_guard lock(mutex_);
        if (stop_) return false;
        emit();
        position_ = std::move(after);
        return true;
    }

    // The same with nothing to emit: a pass that found no line still moved
    // the position (past a line's pieces, or back to the start of a log).
    bool record_position(std::shared_ptr<const WorkerPosition> after) {
        return deliver(std::move(after), [] {});
    }

private:
    mutable std::mutex mutex_;
    bool stop_ = false;                               // guarded by mutex_
    std::shared_ptr<const WorkerPosition> position_;  // guarded by mutex_, never null
};

// The process-wide `stop_flag`: the stop flag of the current worker. Any thread.
class StopFlagSlot {
public:
    // True from a stop until the next start installs its worker's flag.
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Sets the current worker's flag and forgets it. Returns where that
    // worker had got to, or nothing when no worker was current.
    std::optional<WorkerPosition> set() {
        std::shared_ptr<StopFlag> current;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            current = std::move(current_);
        }
        if (!current) return std::nullopt;
        return current->set();
    }

    // Makes `flag` the current worker's flag, unset.
    void install(std::shared_ptr<StopFlag> flag) {
        std::lock_guard lock(mutex_);
        current_ = std::move(flag);
        stopped_ = false;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<StopFlag> current_;  // guarded by mutex_
    bool stopped_ = false;               // guarded by mutex_
};

// Where the page has got to: the position right after the last watch event
// that a page took, on the folder of the watch that emitted it. A start on
// that folder carries on from here, so that what was read but never taken
// (no page listened, or it went first) is read again and reaches the page.
// Each watch has a number; only the current watch's events move the
// position. Any thread.
class CarriedPosition {
public:
    // A new watch that carries on from the position, which stays as it is.
    std::uint64_t carry_on() {
        std::lock_guard lock(mutex_);
        return ++watch_;
    }

    // A new watch that begins at `start`, forgetting where the last one was.
    std::uint64_t begin(WorkerPosition start) {
        auto position = std::make_shared<const WorkerPosition>(std::move(start));
        std::lock_guard lock(mutex_);
        position_ = std::move(position);
        return ++watch_;
    }

    // As when the program began: the next start begins afresh, on whatever
    // folder. For tests, which run many programs' worth of watches in one
    // process, on folders that may take the identity of one deleted before
    // (Wine, whose file index is the inode and knows no reuse).
    void forget() {
        std::lock_guard lock(mutex_);
        position_.reset();
        ++watch_;
    }

    // A page took an event of watch `watch`, after which its worker stood at
    // `after`.
    void take(std::uint64_t watch, std::shared_ptr<const WorkerPosition> after) {
        std::lock_guard lock(mutex_);
        if (watch == watch_) position_ = std::move(after);
    }

    std::optional<WorkerPosition> position() const {
        std::lock_guard lock(mutex_);
        if (!position_) return std::nullopt;
        return *position_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t watch_ = 0;                         // guarded by mutex_
    std::shared_ptr<const WorkerPosition> position_;  // guarded by mutex_
};

class ActiveWatcherSlot {
public:
    // Destroys the watcher held, if any, and keeps the new one (or none).
    // Destroying a watcher never waits for its thread.
    void replace(std::unique_ptr<directory_watcher::DirectoryWatcher> watcher) {
        std::lock_guard lock(mutex_);
        watcher_ = std::move(watcher);
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return watcher_ == nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<directory_watcher::DirectoryWatcher> watcher_;  // guarded by mutex_
};

struct WatchState {
    StopFlagSlot stop_flag;
    ActiveWatcherSlot active_watcher;
    CarriedPosition carried;
};

// The one instance, alive for the whole process (never destroyed, so a worker
// still running at exit never reads a destroyed flag).
WatchState& process_watch_state();

}  // namespace kestrone::watch_state
