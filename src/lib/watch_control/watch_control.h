#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "events/events.h"

// Starting and stopping the one watch: a folder registered for change
// notifications, and the log tail worker that follows the folder's newest log.
// Called on the thread that runs commands, one call at a time.
namespace kestrone::watch_control {

// Ends the current watch, then watches `folder` and starts a worker on its
// newest log. Returns the newest log's file name, or "" when the folder has
// none. Whatever the outcome, the previous watch has ended and delivers
// nothing more. When the previous watch was on the same folder, the new one
// carries on where it stopped.
Result<std::string> start_swtor_folder_watcher(events::AppHandle app, std::string_view folder);

// Ends the current watch, if any. The worker ends on its next turn.
void stop_swtor_log_watcher();

}  // namespace kestrone::watch_control
