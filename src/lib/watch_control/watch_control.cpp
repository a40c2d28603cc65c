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

// Ends the current watch. The worker has delivered its last event by the
// time this returns; where it had got to comes back.
std::optional<watch_state::WorkerPosition> end_current_watch() {
    watch_state::WatchState& state = watch_state::process_watch_state();
    std::optional<watch_state::WorkerPosition> previous = state.stop_flag.set();
    state.active_watcher.replace(nullptr);
    return previous;
}

}  // namespace

WatchPlan plan_watch(const std::filesystem::path& folder,
                     std::optional<watch_state::WorkerPosition> previous) {
    if (!previous || !files::same_file(previous->folder, folder)) {
        // One listing gives both: a log that comes after it is announced by
        // its creation, or found unseen at a restart, never passed over.
        combat_log::FolderAtStart found = combat_log::logs_at_start(folder);
        auto seen = std::make_shared<const combat_log::SeenLogs>(std::move(found.seen));
        if (!found.newest) return {std::nullopt, std::move(seen), {}, {}};
        return {LogCursor::at_end(found.newest->path), std::move(seen), {}, found.newest->name};
    }
    WatchPlan plan{std::move(previous->log), std::move(previous->seen), {}, {}};
    if (plan.current_log) {
        // Remembered once, however often the watch is started again.
        auto seen = std::make_shared<combat_log::SeenLogs>(*plan.seen);
        seen->remember(plan.current_log->seen());
        plan.seen = std::move(seen);
    }
    plan.new_sessions = combat_log::unseen_logs(folder, *plan.seen);
    if (!plan.new_sessions.empty())
        plan.reply = files::path_text(plan.new_sessions.back().filename());
    else if (plan.current_log)
        plan.reply = files::path_text(plan.current_log->path().filename());
    return plan;
}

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

    WatchPlan plan = plan_watch(folder, std::move(previous));
    auto stop_flag = std::make_shared<watch_state::StopFlag>(
        watch_state::WorkerPosition{folder, plan.current_log, plan.seen});
    state.stop_flag.install(stop_flag);
    log_tail::start_log_tail_worker(
        {
            .notifications = std::move(receiver),
            .app = std::move(app),
            .current_log = std::move(plan.current_log),
            .folder = folder,
            .registrar = watcher.value()->registrar(),
            .seen = plan.seen,
            .new_sessions = std::move(plan.new_sessions),
        },
        stop_flag);
    state.active_watcher.replace(std::move(watcher.value()));
    return Result<std::string>::success(std::move(plan.reply));
}

void stop_swtor_log_watcher() { end_current_watch(); }

}  // namespace kestrone::watch_control
