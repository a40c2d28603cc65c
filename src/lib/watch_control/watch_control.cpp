#include "watch_control/watch_control.h"

#include <utility>

#include "channel/channel.h"
#include "combat_log/combat_log.h"
#include "directory_watcher/directory_watcher.h"
#include "files/files.h"
#include "log_tail/log_tail.h"
#include "watch_state/watch_state.h"

namespace kestrone::watch_control {

using combat_log::LogCursor;
using directory_watcher::DirectoryWatcher;
using directory_watcher::WatchMessage;

namespace {

bool is_same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    return a == b || (std::filesystem::equivalent(a, b, error) && !error);
}

// Ends the current watch. The worker has delivered its last event by the
// time this returns; where it had got to comes back.
std::optional<watch_state::WorkerPosition> end_current_watch() {
    watch_state::WatchState& state = watch_state::process_watch_state();
    std::optional<watch_state::WorkerPosition> previous = state.stop_flag.set();
    state.active_watcher.replace(nullptr);
    return previous;
}

struct Plan {
    std::optional<LogCursor> current_log;
    std::vector<std::filesystem::path> new_sessions;
};

// Where the new worker begins. On another folder: at the end of the newest
// log. On the folder that the previous worker watched: where that worker
// stopped, so a restart neither loses nor repeats a line; and when the game
// has meanwhile begun newer logs, each is a new session from its start.
Plan plan_start(const std::filesystem::path& folder, const std::optional<combat_log::NewestLog>& newest,
                std::optional<watch_state::WorkerPosition> previous) {
    if (!previous || !is_same_folder(previous->folder, folder))
        return {newest ? std::optional(LogCursor::at_end(newest->path)) : std::nullopt, {}};
    Plan plan{std::move(previous->log), {}};
    const std::optional<std::filesystem::path> followed =
        plan.current_log ? std::optional(plan.current_log->path()) : std::nullopt;
    plan.new_sessions = combat_log::logs_newer_than(folder, followed);
    return plan;
}

}  // namespace

Result<std::string> start_swtor_folder_watcher(events::AppHandle app, std::string_view folder_text) {
    // A failed start must never leave the previous watch running.
    std::optional<watch_state::WorkerPosition> previous = end_current_watch();

    const std::filesystem::path folder = files::path_from_text(folder_text);
    if (!files::is_directory(folder))
        return Result<std::string>::failure("Folder not found: " + std::string(folder_text));

    watch_state::WatchState& state = watch_state::process_watch_state();
    state.stop_flag.install(nullptr);
    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    Result<std::unique_ptr<DirectoryWatcher>> watcher = DirectoryWatcher::create(std::move(sender));
    if (!watcher.ok()) return Result<std::string>::failure(watcher.error());
    // Registering before listing means a log created meanwhile is not missed:
    // at worst it is both the reply and the subject of a notification.
    if (Result<Done> registered = watcher.value()->watch_folder(folder); !registered.ok())
        return Result<std::string>::failure(registered.error());

    std::optional<combat_log::NewestLog> newest = combat_log::select_newest_log(folder);
    Plan plan = plan_start(folder, newest, std::move(previous));
    auto stop_flag =
        std::make_shared<watch_state::StopFlag>(watch_state::WorkerPosition{folder, plan.current_log});
    state.stop_flag.install(stop_flag);
    log_tail::start_log_tail_worker(
        {
            .notifications = std::move(receiver),
            .app = std::move(app),
            .current_log = std::move(plan.current_log),
            .folder = folder,
            .registrar = watcher.value()->registrar(),
            .new_sessions = std::move(plan.new_sessions),
        },
        stop_flag);
    state.active_watcher.replace(std::move(watcher.value()));
    return Result<std::string>::success(newest ? newest->name : std::string());
}

void stop_swtor_log_watcher() { end_current_watch(); }

}  // namespace kestrone::watch_control
