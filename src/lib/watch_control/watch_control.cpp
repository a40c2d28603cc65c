#include "watch_control/watch_control.h"

#include <utility>

#include "channel/channel.h"
#include "combat_log/combat_log.h"
#include "directory_watcher/directory_watcher.h"
#include "files/files.h"
#include "log_position/log_position.h"
#include "log_tail/log_tail.h"
#include "watch_state/watch_state.h"

namespace kestrone::watch_control {

using combat_log::LogCursor;
using directory_watcher::DirectoryWatcher;
using directory_watcher::WatchMessage;

namespace {

// Ends the current watch. The worker has emitted its last event by the time
// this returns; those that no page has been handed yet are forgotten, to be
// read again by the next watch on the folder.
void end_current_watch(events::EventSink* app) {
    watch_state::WatchState& state = watch_state::process_watch_state();
    state.stop_flag.set();
    state.active_watcher.replace(nullptr);
    if (app) app->drop_watch_events();
}

// A watch that begins afresh on the folder's newest log, at its end or from
// its first line, every log there counted as seen.
WatchPlan plan_on_newest(const watch_state::WatchedFolder& folder, bool from_its_start) {
    // One listing gives both: a log that comes after it is announced by
    // its creation, or found unseen at a restart, never passed over.
    combat_log::FolderAtStart found = combat_log::logs_at_start(folder.path);
    auto seen = std::make_shared<const combat_log::SeenLogs>(std::move(found.seen));
    if (!found.newest) return {std::nullopt, std::move(seen), {}, {}};
    LogCursor log =
        from_its_start ? LogCursor::at_start(found.newest->path) : LogCursor::at_end(found.newest->path);
    return {std::move(log), std::move(seen), {}, found.newest->name};
}

}  // namespace

WatchPlan plan_watch(const watch_state::WatchedFolder& folder,
                     std::optional<watch_state::WorkerPosition> previous) {
    if (!previous || !previous->folder->same_folder_as(folder)) return plan_on_newest(folder, false);
    WatchPlan plan{std::move(previous->log), std::move(previous->seen), {}, {}};
    if (plan.current_log) {
        // The folder may have been renamed, or reached through a link before:
        // its logs are where this start finds them.
        plan.current_log = plan.current_log->in_folder(folder.path);
        // Remembered once, however often the watch is started again.
        auto seen = std::make_shared<combat_log::SeenLogs>(*plan.seen);
        seen->remember(plan.current_log->seen());
        plan.seen = std::move(seen);
    }
    plan.new_sessions = combat_log::unseen_logs(folder.path, *plan.seen);
    if (!plan.new_sessions.empty())
        plan.reply = files::path_text(plan.new_sessions.back().filename());
    else if (plan.current_log)
        plan.reply = files::path_text(plan.current_log->path().filename());
    return plan;
}

namespace {

// The plan of a start that does not carry on: from the newest log's start or
// end, or from a position.
Result<WatchPlan> fresh_plan(const watch_state::WatchedFolder& folder, const StartFrom& from) {
    if (from.kind == StartFrom::Kind::position) {
        Result<log_position::Resumption> resumed = log_position::resume(folder.path, from.position);
        if (!resumed.ok()) return Result<WatchPlan>::failure(resumed.error());
        log_position::Resumption& resumption = resumed.value();
        WatchPlan plan{std::move(resumption.log),
                       std::make_shared<const combat_log::SeenLogs>(std::move(resumption.seen)),
                       std::move(resumption.new_sessions),
                       {}};
        plan.reply = files::path_text(plan.new_sessions.empty() ? plan.current_log->path().filename()
                                                                : plan.new_sessions.back().filename());
        return Result<WatchPlan>::success(std::move(plan));
    }
    return Result<WatchPlan>::success(plan_on_newest(folder, from.kind == StartFrom::Kind::start));
}

}  // namespace

Result<std::string> start_swtor_folder_watcher(events::AppHandle app, std::string_view folder_text,
                                               const StartFrom& from) {
    // A failed start must never leave the previous watch running.
    end_current_watch(app.get());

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

    // Taken after the registration, like the listing: a folder put at the
    // path meanwhile is the one both see.
    const auto watched =
        std::make_shared<const watch_state::WatchedFolder>(watch_state::WatchedFolder::at(folder));
    // Not where the last worker got to, but where the page did: what it
    // never took is read again.
    watch_state::CarriedPosition& carried = state.carried;
    std::optional<watch_state::WorkerPosition> previous = carried.position();
    const bool carries_on =
        from.kind == StartFrom::Kind::carried && previous && previous->folder->same_folder_as(*watched);
    Result<WatchPlan> planned = carries_on
                                    ? Result<WatchPlan>::success(plan_watch(*watched, std::move(previous)))
                                    : fresh_plan(*watched, from);
    if (!planned.ok()) return Result<std::string>::failure(planned.error());
    WatchPlan& plan = planned.value();
    const std::uint64_t watch =
        carries_on ? carried.carry_on() : carried.begin({watched, plan.current_log, plan.seen});
    auto stop_flag = std::make_shared<watch_state::StopFlag>(
        watch_state::WorkerPosition{watched, plan.current_log, plan.seen});
    state.stop_flag.install(stop_flag);
    log_tail::start_log_tail_worker(
        {
            .notifications = std::move(receiver),
            .app = std::move(app),
            .current_log = std::move(plan.current_log),
            .folder = folder,
            .folder_identity = watched->identity,
            .registrar = watcher.value()->registrar(),
            .seen = plan.seen,
            .new_sessions = std::move(plan.new_sessions),
            .carried = &carried,
            .watch = watch,
        },
        stop_flag);
    state.active_watcher.replace(std::move(watcher.value()));
    return Result<std::string>::success(std::move(plan.reply));
}

void stop_swtor_log_watcher(events::EventSink* app) { end_current_watch(app); }

}  // namespace kestrone::watch_control
