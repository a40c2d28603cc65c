#include "log_tail/log_tail.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/files.h"
#include "log_position/log_position.h"

namespace kestrone::log_tail {
namespace {

using combat_log::LogCursor;
using directory_watcher::Notification;
using directory_watcher::NotificationError;
using directory_watcher::NotificationErrorKind;
using directory_watcher::NotificationKind;

// The longest a turn waits for a notification: the page sees a line at most
// this long after the game wrote it, even when no notification comes (Windows
// holds back notifications for a file that a writer keeps open).
constexpr std::chrono::milliseconds turn_wait(100);

bool starts_new_session(const Notification& notification) {
    return notification.kind == NotificationKind::created && !notification.paths.empty() &&
           combat_log::is_combat_log_name(notification.paths.front().filename());
}

// The lines of one pass as the page's payload. Each string is moved, not
// copied: a batch can hold a quarter of a megabyte of text.
nlohmann::json payload_of(std::vector<std::string>& lines) {
    nlohmann::json::array_t array;
    array.reserve(lines.size());
    for (std::string& line : lines) array.emplace_back(std::move(line));
    return nlohmann::json(std::move(array));
}

// One worker's loop and state; lives on the worker's thread only.
class Worker {
public:
    Worker(WorkerStartPackage& package, watch_state::StopFlag& stop_flag)
        : package_(package),
          stop_flag_(stop_flag),
          folder_(std::make_shared<const watch_state::WatchedFolder>(
              watch_state::WatchedFolder{package.folder, package.folder_identity})),
          folder_key_(log_position::folder_key(package.folder).value_or(0)),
          current_log_(std::move(package.current_log)),
          seen_(package.seen),
          announced_(package.new_sessions) {
        if (current_log_) seen_ = seen_with(current_log_->seen());
        // A start from a log's start, or from a position, has lines to read
        // now; none of them waits for a notice.
        more_ = current_log_.has_value();
    }

    void run() {
        for (const std::filesystem::path& log : package_.new_sessions)
            if (!ended_) start_session(log, true);
        while (!ended_ && !stop_flag_.is_set()) {
            // A pass that left bytes behind carries on at once; notifications
            // queued meanwhile still come first.
            auto received =
                package_.notifications.receive_for(more_ ? std::chrono::milliseconds(0) : turn_wait);
            if (std::holds_alternative<channel::Closed>(received)) break;
            const auto* message = std::get_if<directory_watcher::WatchMessage>(&received);
            if (folder_gone_ && !watch_folder_again()) {
                // The log may have had more to read, but not while its folder is away.
                more_ = false;
                continue;
            }
            if (message && std::holds_alternative<NotificationError>(*message)) {
                const NotificationErrorKind kind = std::get<NotificationError>(*message).kind;
                if (kind == NotificationErrorKind::watch_ended) folder_gone_ = true;
                if (kind != NotificationErrorKind::missed_changes) {
                    more_ = more_ && !folder_gone_;
                    continue;
                }
                catch_up_after_missed_changes();
            }
            const auto* notification = message ? std::get_if<Notification>(message) : nullptr;
            if (notification && starts_new_session(*notification) && !already_announced(*notification))
                start_session(notification->paths.front(), true);
            if (current_log_ && !ended_) pass();
        }
    }

    std::optional<LogCursor>& current_log() { return current_log_; }

private:
    // Emits through the stop flag, which also learns how far the worker has
    // delivered and what it has seen; once the flag is set, the worker ends
    // without emitting.
    void deliver(const std::optional<LogCursor>& position, const std::function<void(events::Receipt)>& emit) {
        std::shared_ptr<const watch_state::WorkerPosition> after = position_at(position);
        if (!stop_flag_.deliver(after, [&] { emit(receipt_for(after)); })) ended_ = true;
    }

    // Made once per event, and shared by the stop flag and the event's
    // receipt: a page that does not listen has thousands of receipts held.
    std::shared_ptr<const watch_state::WorkerPosition> position_at(
        const std::optional<LogCursor>& log) const {
        return std::make_shared<const watch_state::WorkerPosition>(
            watch_state::WorkerPosition{folder_, log, seen_});
    }

    // Once a page has taken the event, the watch carries on from `position`.
    events::Receipt receipt_for(std::shared_ptr<const watch_state::WorkerPosition> after) const {
        if (!package_.carried) return nullptr;
        return [carried = package_.carried, watch = package_.watch, after = std::move(after)] {
            carried->take(watch, after);
        };
    }

    void deliver_lines(std::vector<std::string>& lines) {
        if (lines.empty()) {
            if (!stop_flag_.record_position(position_at(current_log_))) ended_ = true;
            return;
        }
        events::WatchEventPlace place{log_position::position_text(folder_key_, current_log_->point()),
                                      files::path_text(current_log_->path().filename())};
        deliver(current_log_, [&](events::Receipt taken) {
            package_.app->emit_watch_event(events::log_lines, payload_of(lines), std::move(place),
                                           std::move(taken));
        });
    }

    void pass() {
        std::vector<std::string> lines = current_log_->read_pass();
        more_ = current_log_->has_more();
        deliver_lines(lines);
    }

    // The game has moved on to `log`. Unless finish_old is false, it will not
    // finish the old log either: what it wrote since the last pass goes first,
    // an unterminated last line too.
    void start_session(const std::filesystem::path& log, bool finish_old) {
        if (finish_old && current_log_ && !current_log_->follows(log)) {
            do {
                std::vector<std::string> lines = current_log_->read_pass(true);
                deliver_lines(lines);
            } while (!ended_ && current_log_->has_more());
        }
        if (ended_) return;
        std::optional<LogCursor> next = LogCursor::at_start(log);
        if (current_log_) next->take_room_of(*current_log_);
        // The old log as now read, so that it is known by its first bytes
        // too, which it had none of when its session began.
        if (current_log_) seen_ = seen_with(current_log_->seen());
        seen_ = seen_with(combat_log::seen_now(log));
        combat_log::LogPoint start = next->point();
        // A later run tells the logs begun after this one by their times.
        if (!start.last_write) start.last_write = files::last_write_time(log);
        events::WatchEventPlace place{log_position::position_text(folder_key_, start), {}};
        deliver(next, [&](events::Receipt taken) {
            package_.app->emit_watch_event(events::new_session, files::path_text(log.filename()),
                                           std::move(place), std::move(taken));
        });
        current_log_ = std::move(next);
        // Read at once: a log that a listing found, or whose notice came
        // late, may hold lines already.
        more_ = true;
    }

    // A copy of the record with one more log: the logs passed over at the
    // first start are shared, not copied.
    std::shared_ptr<const combat_log::SeenLogs> seen_with(const combat_log::SeenLog& log) const {
        auto seen = std::make_shared<combat_log::SeenLogs>(*seen_);
        seen->remember(log);
        return seen;
    }

    // A session that a listing found rather than a notification: its
    // creation may still be reported, and that is the same session.
    void start_listed_session(const std::filesystem::path& log, bool finish_old) {
        start_session(log, finish_old);
        announced_.push_back(log);
    }

    // Notifications were lost, perhaps that of a new log, perhaps that of the
    // folder's own end. Registering the folder again keeps a watch that is
    // still there and renews one that ended unseen.
    void catch_up_after_missed_changes() {
        if (!files::is_directory(package_.folder)) {
            folder_gone_ = true;
            return;
        }
        (void)package_.registrar.watch_folder(package_.folder);
        if (current_log_) seen_ = seen_with(current_log_->seen());
        for (const std::filesystem::path& log : combat_log::unseen_logs(package_.folder, *seen_))
            if (!ended_) start_listed_session(log, true);
    }

    // The watched folder was removed: once a folder is there again under its
    // name, it is watched anew and its newest log followed from its first
    // byte. The old log went with the old folder; whatever has its name now is
    // another file, and what the new folder holds is all that has been seen.
    bool watch_folder_again() {
        if (!files::is_directory(package_.folder) || !package_.registrar.watch_folder(package_.folder).ok())
            return false;
        folder_gone_ = false;
        folder_ = std::make_shared<const watch_state::WatchedFolder>(
            watch_state::WatchedFolder::at(package_.folder));
        folder_key_ = log_position::folder_key(package_.folder).value_or(0);
        combat_log::FolderAtStart found = combat_log::logs_at_start(package_.folder);
        seen_ = std::make_shared<const combat_log::SeenLogs>(std::move(found.seen));
        if (found.newest) {
            start_listed_session(found.newest->path, false);
        } else {
            current_log_.reset();
            if (!stop_flag_.record_position(position_at(current_log_))) ended_ = true;
        }
        return true;
    }

    // A created notification for a session that a listing already started.
    bool already_announced(const Notification& created) {
        for (auto log = announced_.begin(); log != announced_.end(); ++log) {
            if (files::same_file(*log, created.paths.front())) {
                announced_.erase(log);
                return true;
            }
        }
        return false;
    }

    WorkerStartPackage& package_;
    watch_state::StopFlag& stop_flag_;
    std::shared_ptr<const watch_state::WatchedFolder> folder_;  // the folder now at the watched path
    std::uint64_t folder_key_;                                  // of that folder, for the page's positions
    std::optional<LogCursor> current_log_;
    std::shared_ptr<const combat_log::SeenLogs> seen_;
    std::vector<std::filesystem::path> announced_;
    bool more_ = false;         // the last pass left bytes to read now
    bool folder_gone_ = false;  // the folder's watch has ended; waiting for it to come back
    bool ended_ = false;        // the stop flag refused a delivery
};

}  // namespace

void log_tail_worker(WorkerStartPackage package, watch_state::StopFlag& stop_flag) {
    {
        Worker worker(package, stop_flag);
        worker.run();
        // What the worker owns goes in a fixed order: the log, then the
        // channel (so the watcher's side sees it closed), then the
        // application handle.
        worker.current_log().reset();
    }
    package.current_log.reset();
    { auto notifications = std::move(package.notifications); }
    package.app.reset();
}

void start_log_tail_worker(WorkerStartPackage package, std::shared_ptr<watch_state::StopFlag> stop_flag) {
    std::thread([package = std::move(package), stop_flag = std::move(stop_flag)]() mutable {
        try {
            log_tail_worker(std::move(package), *stop_flag);
        } catch (...) {
            // Out of memory is all that can get here; the worker ends quietly
            // rather than take the program with it.
        }
    }).detach();
}

}  // namespace kestrone::log_tail
