#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "channel/channel.h"
#include "combat_log/combat_log.h"
#include "directory_watcher/directory_watcher.h"
#include "events/events.h"
#include "files/files.h"
#include "watch_state/watch_state.h"

// The background worker of one watch: follows the current combat log and sends
// the page every new non-empty line, and a notice whenever the game starts a
// new log file.
namespace kestrone::log_tail {

// What a start hands to its worker, which owns all of it from then on. The
// position in the initial log is taken when the watch starts, on the caller's
// thread, so that no line written after the start has answered is skipped.
struct WorkerStartPackage {
    channel::Receiver<directory_watcher::WatchMessage> notifications;
    events::AppHandle app;
    std::optional<combat_log::LogCursor> current_log = {};  // the log to follow first, if any
    // The watched folder, and a way to register it again: after missed
    // notifications the worker looks for its newest log itself, and after the
    // folder was removed it watches it again once it is back.
    std::filesystem::path folder = {};
    // The folder that start found at that path: the one a later start must
    // find there, or under another path, to carry on from this watch.
    std::optional<files::FolderIdentity> folder_identity = {};
    directory_watcher::FolderRegistrar registrar = {};
    // Every log the watch has seen so far, the followed one aside: a
    // catch-up takes only the others for new sessions.
    std::shared_ptr<const combat_log::SeenLogs> seen = std::make_shared<const combat_log::SeenLogs>();
    // Logs to switch to before anything else, in this order, as if each had
    // just been created: a restart found logs that the watch had not seen.
    std::vector<std::filesystem::path> new_sessions = {};
    // Where a page's receipt for each event records how far the page has
    // got, as watch number `watch`; none when nobody keeps count.
    watch_state::CarriedPosition* carried = nullptr;
    std::uint64_t watch = 0;
};

// Runs the worker on the calling thread until stop_flag is found set or the
// channel reports itself closed. Every event goes out through
// stop_flag.deliver(), so once stop_flag.set() has returned nothing more is
// emitted. Reads files only and reports no failure: what cannot be read now
// is tried again on a later turn.
void log_tail_worker(WorkerStartPackage package, watch_state::StopFlag& stop_flag);

// Runs log_tail_worker on a detached thread of its own, which shares the
// flag with whoever will stop it. Throws std::system_error when no thread can
// be started.
void start_log_tail_worker(WorkerStartPackage package, std::shared_ptr<watch_state::StopFlag> stop_flag);

}  // namespace kestrone::log_tail
