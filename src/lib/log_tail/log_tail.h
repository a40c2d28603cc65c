#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "directory_watcher/directory_watcher.h"
#include "events/events.h"
#include "watch_state/watch_state.h"

// The background worker of one watch: follows the current combat log and sends
// the page every new non-empty line, and a notice whenever the game starts a
// new log file.
namespace kestrone::log_tail {

// The game names its logs combat_<date>_<time>.txt. A file counts as a log
// when its name has the extension "txt", exactly and in lower case, with at
// least one character before the dot.
bool is_combat_log_name(const std::filesystem::path& file_name);

// Appends to `lines` every non-empty line of `bytes` that a line feed ends,
// without its line ending (LF, or CR LF), decoded for the page. With
// take_unterminated, the bytes after the last line feed count as a line too.
// Returns how many bytes the lines taken used, endings included.
std::size_t take_lines(std::string_view bytes, bool take_unterminated, std::vector<std::string>& lines);

// Follows one log file across read passes. A pass opens the file, reads what
// was added since the last pass and closes it again, so the game is free to
// write, rename or delete it in between. One thread.
class LogCursor {
public:
    // Skips what the file holds now, except a line still being written, which
    // is delivered whole once it is finished.
    static LogCursor at_end(std::filesystem::path log);
    static LogCursor at_start(std::filesystem::path log);

    // The lines completed since the last pass. With take_unterminated, a last
    // line without its line feed too: for a log the game has left for good.
    // A file that has become shorter than read_offset has been truncated or
    // replaced, and is read again from its start.
    std::vector<std::string> read_pass(bool take_unterminated = false);

    const std::filesystem::path& path() const { return log_; }
    std::uint64_t read_offset() const { return read_offset_; }

private:
    LogCursor(std::filesystem::path log, std::uint64_t read_offset)
        : log_(std::move(log)), read_offset_(read_offset) {}

    std::filesystem::path log_;
    std::uint64_t read_offset_;  // where the next pass starts: just after a line feed, or 0
};

// What a start hands to its worker, which owns all of it from then on. The
// position in the initial log is taken when the watch starts, on the caller's
// thread, so that no line written after the start has answered is skipped.
struct WorkerStartPackage {
    channel::Receiver<directory_watcher::WatchMessage> notifications;
    events::AppHandle app;
    std::optional<LogCursor> current_log;  // the newest log when the watch started, if any
};

// Runs the worker on the calling thread until stop_flag is found set at the
// top of a turn or the channel reports itself closed. Reads files only and
// reports no failure: what cannot be read now is tried again on a later turn.
void log_tail_worker(WorkerStartPackage package, const watch_state::StopFlag& stop_flag);

// Runs log_tail_worker on a detached thread of its own, with the process's
// stop flag. Throws std::system_error when no thread can be started.
void start_log_tail_worker(WorkerStartPackage package);

}  // namespace kestrone::log_tail
