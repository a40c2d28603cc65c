#include "log_tail/log_tail.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>

#include "files/files.h"
#include "text/text.h"

namespace kestrone::log_tail {
namespace {

using directory_watcher::Notification;
using directory_watcher::NotificationError;
using directory_watcher::NotificationKind;

// The longest a turn waits for a notification: the page sees a line at most
// this long after the game wrote it, even when no notification comes (Windows
// holds back notifications for a file that a writer keeps open).
constexpr std::chrono::milliseconds turn_wait(100);

// How much a read asks for when the file's size is not known.
constexpr std::size_t read_chunk = 64 * 1024;

// Everything from `offset` to the end of the file as it is now. A read error
// ends it early: whatever came before the error is still sound.
std::string read_to_end(const files::ReadOnlyFile& file, std::uint64_t offset, std::size_t expected) {
    std::string bytes;
    std::size_t wanted = std::max<std::size_t>(expected, 1);
    for (;;) {
        const std::size_t filled = bytes.size();
        bytes.resize(filled + wanted);
        const std::optional<std::size_t> count =
            file.read_at(offset + filled, std::span<char>(bytes.data() + filled, wanted));
        bytes.resize(filled + count.value_or(0));
        if (!count || *count == 0) return bytes;
        // The game may have written more since the size was taken.
        wanted = read_chunk;
    }
}

// Where a line that the game is still writing begins: just after the last line
// feed before `size`, or 0 when there is none.
std::uint64_t end_of_last_complete_line(const files::ReadOnlyFile& file, std::uint64_t size) {
    std::array<char, 8192> buffer;
    std::uint64_t end = size;
    while (end > 0) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end, buffer.size()));
        const std::uint64_t start = end - length;
        const std::optional<std::size_t> count = file.read_at(start, std::span<char>(buffer.data(), length));
        if (!count || *count != length) return size;  // cannot look back: skip what is there, as a whole
        const auto* line_feed = std::find(std::make_reverse_iterator(buffer.data() + length),
                                          std::make_reverse_iterator(buffer.data()), '\n')
                                    .base();
        if (line_feed != buffer.data()) return start + static_cast<std::uint64_t>(line_feed - buffer.data());
        end = start;
    }
    return 0;
}

bool starts_new_session(const Notification& notification) {
    return notification.kind == NotificationKind::created && !notification.paths.empty() &&
           is_combat_log_name(notification.paths.front().filename());
}

// The log that the watch started on is named from the page's folder text,
// perhaps relative, while notifications name files by absolute path: the same
// file can be spelled two ways.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    return a == b || (std::filesystem::equivalent(a, b, error) && !error);
}

void emit_lines(const events::AppHandle& app, std::vector<std::string> lines) {
    if (lines.empty()) return;
    app->emit(events::log_lines, nlohmann::json(std::move(lines)));
}

}  // namespace

bool is_combat_log_name(const std::filesystem::path& file_name) {
    using Char = std::filesystem::path::value_type;
    static constexpr std::array<Char, 4> extension = {'.', 't', 'x', 't'};
    const std::filesystem::path::string_type name = file_name.filename().native();
    // At least one character must stand before the dot: ".txt" has no extension.
    return name.size() > extension.size() &&
           std::equal(extension.begin(), extension.end(), name.end() - extension.size());
}

std::size_t take_lines(std::string_view bytes, bool take_unterminated, std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t line_feed = bytes.find('\n', start);
        if (line_feed == std::string_view::npos) {
            if (!take_unterminated) break;
            line_feed = bytes.size();
        }
        std::size_t end = line_feed;
        // Only the CR of a CR LF ending goes, or one that an abandoned line ends in.
        if (end > start && bytes[end - 1] == '\r') --end;
        if (end > start) lines.push_back(text::decode_log_line(bytes.substr(start, end - start)));
        start = std::min(line_feed + 1, bytes.size());
    }
    return start;
}

LogCursor LogCursor::at_end(std::filesystem::path log) {
    std::uint64_t offset = 0;
    // A log that cannot be opened now is delivered from its start once it can.
    if (const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(log)) {
        if (const std::optional<std::uint64_t> size = file->size())
            offset = end_of_last_complete_line(*file, *size);
    }
    return LogCursor(std::move(log), offset);
}

LogCursor LogCursor::at_start(std::filesystem::path log) { return LogCursor(std::move(log), 0); }

std::vector<std::string> LogCursor::read_pass(bool take_unterminated) {
    std::vector<std::string> lines;
    const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(log_);
    if (!file) return lines;
    const std::optional<std::uint64_t> size = file->size();
    if (size && *size < read_offset_) read_offset_ = 0;  // truncated, or replaced by a new file
    if (size && *size == read_offset_) return lines;     // the usual idle pass: nothing new
    const std::size_t expected = size ? static_cast<std::size_t>(*size - read_offset_) : read_chunk;
    const std::string bytes = read_to_end(*file, read_offset_, expected);
    // The offset moves by what was taken, never by where the file's reads
    // ended, so a line is never split and never delivered twice.
    read_offset_ += take_lines(bytes, take_unterminated, lines);
    return lines;
}

void log_tail_worker(WorkerStartPackage package, const watch_state::StopFlag& stop_flag) {
    std::optional<LogCursor>& current_log = package.current_log;

    while (!stop_flag.is_set()) {
        auto received = package.notifications.receive_for(turn_wait);
        if (std::holds_alternative<channel::Closed>(received)) break;
        const auto* message = std::get_if<directory_watcher::WatchMessage>(&received);
        if (message && std::holds_alternative<NotificationError>(*message)) continue;

        const auto* notification = message ? std::get_if<Notification>(message) : nullptr;
        if (notification && starts_new_session(*notification)) {
            const std::filesystem::path& new_log = notification->paths.front();
            // The game has moved on and will not finish the old log: deliver
            // what it wrote since the last pass, an unterminated last line too.
            if (current_log && !is_same_file(current_log->path(), new_log))
                emit_lines(package.app, current_log->read_pass(true));
            package.app->emit(events::new_session, files::path_text(new_log.filename()));
            current_log = LogCursor::at_start(new_log);
        }
        if (current_log) emit_lines(package.app, current_log->read_pass());
    }

    // What the worker owns goes in a fixed order: the log, then the channel
    // (so the watcher's side sees it closed), then the application handle.
    current_log.reset();
    { auto notifications = std::move(package.notifications); }
    package.app.reset();
}

void start_log_tail_worker(WorkerStartPackage package) {
    std::thread([package = std::move(package)]() mutable {
        try {
            log_tail_worker(std::move(package), watch_state::process_watch_state().stop_flag);
        } catch (...) {
            // Out of memory is all that can get here; the worker ends quietly
            // rather than take the program with it.
        }
    }).detach();
}

}  // namespace kestrone::log_tail
