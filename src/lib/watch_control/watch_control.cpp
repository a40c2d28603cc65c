#include "watch_control/watch_control.h"

#include <utility>

#include "channel/channel.h"
#include "directory_watcher/directory_watcher.h"
#include "files/files.h"
#include "log_tail/log_tail.h"
#include "watch_state/watch_state.h"

namespace kestrone::watch_control {

using directory_watcher::DirectoryWatcher;
using directory_watcher::WatchMessage;

Result<std::string> start_swtor_folder_watcher(events::AppHandle app, std::string_view folder_text) {
    // A failed start must never leave the previous watch running.
    stop_swtor_log_watcher();

    const std::filesystem::path folder = files::path_from_text(folder_text);
    if (!files::is_directory(folder))
        return Result<std::string>::failure("Folder not found: " + std::string(folder_text));

    watch_state::WatchState& state = watch_state::process_watch_state();
    state.stop_flag.set(false);

    auto [sender, receiver] = channel::make_channel<WatchMessage>();
    Result<std::unique_ptr<DirectoryWatcher>> watcher = DirectoryWatcher::create(std::move(sender));
    if (!watcher.ok()) return Result<std::string>::failure(watcher.error());
    // Registering before listing means a log created meanwhile is not missed:
    // at worst it is both the reply and the subject of a notification.
    if (Result<Done> registered = watcher.value()->watch_folder(folder); !registered.ok())
        return Result<std::string>::failure(registered.error());

    std::optional<NewestLog> newest = select_newest_log(folder);
    log_tail::start_log_tail_worker({
        .notifications = std::move(receiver),
        .app = std::move(app),
        .current_log = newest ? std::optional(log_tail::LogCursor::at_end(newest->path)) : std::nullopt,
    });
    state.active_watcher.replace(std::move(watcher.value()));
    return Result<std::string>::success(newest ? newest->name : std::string());
}

void stop_swtor_log_watcher() {
    watch_state::WatchState& state = watch_state::process_watch_state();
    state.stop_flag.set(true);
    state.active_watcher.replace(nullptr);
}

std::optional<NewestLog> select_newest_log(const std::filesystem::path& folder) {
    std::optional<std::filesystem::path> best_name;
    std::optional<files::FileTime> best_time;  // no time ranks below every time
    files::list_directory(folder, [&](const files::DirectoryEntry& entry) {
        if (!log_tail::is_combat_log_name(entry.name)) return;
        // Among equal times the entry listed last wins.
        if (best_name && best_time > entry.last_write) return;
        best_name = entry.name;
        best_time = entry.last_write;
    });
    if (!best_name) return std::nullopt;
    return NewestLog{folder / *best_name, files::path_text(*best_name)};
}

}  // namespace kestrone::watch_control
