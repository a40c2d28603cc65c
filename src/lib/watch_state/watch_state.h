#pragma once

#include <memory>
#include <mutex>

#include "directory_watcher/directory_watcher.h"

// The process-wide state that ties a watch together: the flag that asks the
// running log tail worker to end, and the slot that owns the current
// directory watcher. Each has a lock of its own; no lock covers both, and
// each is held only for one read, one write or one replacement.
namespace kestrone::watch_state {

class StopFlag {
public:
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return stop_;
    }
    void set(bool stop) {
        std::lock_guard lock(mutex_);
        stop_ = stop;
    }

private:
    mutable std::mutex mutex_;
    bool stop_ = false;  // guarded by mutex_
};

class ActiveWatcherSlot {
public:
    // Destroys the watcher held, if any, and keeps the new one (or none).
    // Destroying a watcher only asks its thread to stop, so this never waits.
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
    StopFlag stop_flag;
    ActiveWatcherSlot active_watcher;
};

// The one instance, alive for the whole process (never destroyed, so a worker
// still running at exit never reads a destroyed flag).
WatchState& process_watch_state();

}  // namespace kestrone::watch_state
