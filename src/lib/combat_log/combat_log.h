#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.h"

// What a combat log is and how one is followed: the rule for its name, the
// newest log of a folder, and the cursor that reads a log's new lines pass by
// pass. No threads of its own; every function may be called from any thread.
namespace kestrone::combat_log {

// A pass reads at most this much of the log, and an event carries at most
// this much line text, so memory stays bounded whatever a log holds. A line
// longer than this (real lines are under 2 KB) goes out in pieces.
inline constexpr std::size_t max_pass_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_batch_text = std::size_t{1} << 20;

// The game names its logs combat_<date>_<time>.txt. A file counts as a log
// when its name has the extension "txt", exactly and in lower case, with at
// least one character before the dot.
bool is_combat_log_name(const std::filesystem::path& file_name);

struct NewestLog {
    std::filesystem::path path;                 // the folder joined with the name
    std::string name;                           // the file name as text for the page
    std::optional<files::FileTime> last_write;  // as the listing gave it
};

// The logs of the folder written strictly later than `followed` (all of them
// when nothing is followed), oldest first: the sessions the game has begun
// since, when their creation went unseen. Every session but the last has
// ended, so each one's last write lies before the next one's.
std::vector<std::filesystem::path> logs_newer_than(const std::filesystem::path& folder,
                                                   const std::optional<std::filesystem::path>& followed);

// The log with the latest last-write time; among equal times, the one listed
// last. Nothing when the folder holds no log or cannot be listed.
std::optional<NewestLog> select_newest_log(const std::filesystem::path& folder);

// Appends to `lines` every non-empty line of `bytes` that a line feed ends,
// without its line ending (LF, or CR LF), decoded for the page. With
// take_unterminated, the bytes after the last line feed count as a line too.
// Stops before the line that would take the text in `lines` past text_limit
// (the first line always goes in). A line longer than text_limit, or
// unterminated bytes that already reach it, go in as pieces of at most
// text_limit bytes of text each, cut between characters. Returns how many
// bytes the lines taken used, endings included.
std::size_t take_lines(std::string_view bytes, bool take_unterminated, std::vector<std::string>& lines,
                       std::size_t text_limit = max_batch_text);

// Follows one log file across read passes. A pass opens the file, reads what
// was added since the last pass (at most max_pass_bytes) and closes it again,
// so the game is free to write, rename or delete it in between. A cursor is
// a plain value: one thread at a time, and copies are independent.
class LogCursor {
public:
    // Skips what the file holds now, except a line still being written, which
    // is delivered whole once it is finished.
    static LogCursor at_end(std::filesystem::path log);
    static LogCursor at_start(std::filesystem::path log);

    // The lines completed since the last pass, at most about max_batch_text
    // of text. With take_unterminated, a last line without its line feed too:
    // for a log the game has left for good. A file that has become shorter
    // than read_offset, or another file now under the same path, is read
    // again from its start.
    std::vector<std::string> read_pass(bool take_unterminated = false);

    // True when the last pass left bytes behind that are there to be read now.
    bool has_more() const { return more_; }

    // Whether `other` names the file this cursor follows, however either is spelled.
    bool follows(const std::filesystem::path& other) const;

    const std::filesystem::path& path() const { return log_; }
    std::uint64_t read_offset() const { return read_offset_; }

private:
    LogCursor(std::filesystem::path log, std::uint64_t read_offset,
              std::optional<files::FileIdentity> identity)
        : log_(std::move(log)), read_offset_(read_offset), identity_(identity) {}

    std::filesystem::path log_;
    std::uint64_t read_offset_;                    // where the next pass starts: just after a line feed, or 0
    std::optional<files::FileIdentity> identity_;  // of the file read_offset belongs to, once it was opened
    std::uint64_t searched_ = 0;                   // bytes after read_offset known to hold no line feed
    bool more_ = false;
};

}  // namespace kestrone::combat_log
