#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "combat_log/combat_log.h"
#include "common/result.h"
#include "events/events.h"
#include "watch_state/watch_state.h"

// Starting and stopping the one watch: a folder registered for change
// notifications, and the log tail worker that follows the folder's newest log.
// Called on the thread that runs commands, one call at a time.
namespace kestrone::watch_control {

// Where a start begins in the folder's logs.
struct StartFrom {
    enum class Kind {
        carried,   // where a page last took the events of a watch on the folder; else at the end
        start,     // the newest log's first line
        end,       // the newest log's end, whatever a page took before
        position,  // right after `position`, one that an event handed to a page
    };
    Kind kind = Kind::carried;
    std::string position = {};
};

// Ends the current watch, then watches `folder` and starts a worker on its
// newest log, from where `from` says. Returns the newest log's file name, or "" when the folder has
// none. Whatever the outcome, the previous watch has ended and delivers
// nothing more. When the last watch was on the same folder (the folder
// itself, whatever path leads to it now), the new one
// carries on from where a page last took its events (the process-wide
// carried position), so that nothing a page never took is lost. The caller
// waits until no event of the current watch is on its way to a page
// (EventSink::when_settled), or that position is not yet known.
// A position that no longer fits the folder is refused with a text that
// begins with log_position::refusal_prefix, and the previous watch has ended
// all the same.
Result<std::string> start_swtor_folder_watcher(events::AppHandle app, std::string_view folder,
                                               const StartFrom& from = {});

// Where a new worker on `folder` begins, and the reply that names the log it
// will be following once it has caught up. On another folder than the
// previous watch's (told by the folders' identities, never by their paths):
// at the end of the newest log, every log there counted as seen. On the same
// folder, under whatever path: where the previous worker stopped, so a
// restart neither loses nor repeats a line, with every log that watch had not
// seen (newest last) as a new session from its start, all read under the
// path of this start.
struct WatchPlan {
    std::optional<combat_log::LogCursor> current_log;
    std::shared_ptr<const combat_log::SeenLogs> seen;
    std::vector<std::filesystem::path> new_sessions;
    std::string reply;
};
WatchPlan plan_watch(const watch_state::WatchedFolder& folder,
                     std::optional<watch_state::WorkerPosition> previous);

// Ends the current watch, if any, and has `app` forget the events of it that
// no page has been handed yet: the next start on the folder reads them
// again. The worker emits nothing more once this returns.
void stop_swtor_log_watcher(events::EventSink* app = nullptr);

}  // namespace kestrone::watch_control
