#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/files.h"

// What a combat log is and how one is followed: the rule for its name, the
// newest log of a folder, and the cursor that reads a log's new lines pass by
// pass. No threads of its own; every function may be called from any thread.
namespace kestrone::combat_log {

// A pass reads at most this much of the log, and an event carries at most
// this much line text, so memory stays bounded whatever a log holds. A line
// longer than this (real lines are under 2 KB) goes out in pieces. Small
// enough that a pass's bytes, its lines and their event text stay in the
// processor's cache: a big log is read a quarter faster than in passes of
// a megabyte.
inline constexpr std::size_t max_pass_bytes = std::size_t{256} << 10;
inline constexpr std::size_t max_batch_text = std::size_t{256} << 10;

// The game names its logs combat_<date>_<time>.txt. A file counts as a log
// when its name has the extension "txt", exactly and in lower case, with at
// least one character before the dot.
bool is_combat_log_name(const std::filesystem::path& file_name);

struct NewestLog {
    std::filesystem::path path;                 // the folder joined with the name
    std::string name;                           // the file name as text for the page
    std::optional<files::FileTime> last_write;  // as the listing gave it
};

// How many of a log's first bytes a cursor keeps, to tell the log from
// another file and to see it rewritten.
inline constexpr std::size_t head_bytes = 64;

// How many of the bytes just before its read offset a cursor keeps: with its
// first bytes, what tells a later run of the program that the log is still,
// up to that offset, the file it was.
inline constexpr std::size_t tail_bytes = 64;

// How far a cursor has read, as a later run of the program can check it: by
// the log's name and bytes, never by the file's identity, which some file
// systems hand out afresh at every mount.
struct LogPoint {
    std::filesystem::path name;  // the file name, no folder
    std::uint64_t offset = 0;
    std::string head;  // the log's first bytes: min(offset, head_bytes) of them
    std::string tail;  // the bytes just before offset: min(offset, tail_bytes) of them
    std::optional<files::FileTime> last_write;  // the log's, as of the read that reached offset
};

// A log that a watch has followed, as far as it has seen it: what tells the
// log under another name, once it has been renamed.
struct SeenLog {
    std::filesystem::path name;                   // the file name, no folder
    std::optional<files::FileIdentity> identity;  // once it could be opened
    std::string head;                             // its first bytes (at most head_bytes) then
};

// The log as it is now: its name, identity and first bytes.
SeenLog seen_now(const std::filesystem::path& log);

// A log as the folder's listing gives it, nothing opened.
struct ListedLog {
    std::filesystem::path name;  // the file name, no folder
    std::optional<files::FileTime> last_write;
    // Of its status in the listing (time, size and, where the listing has it,
    // identity), or 0 without one: a rename keeps it, another file has
    // another.
    std::uint64_t fingerprint = 0;
};

// The folder's logs, in the order the system lists them, from one listing.
std::vector<ListedLog> list_logs(const std::filesystem::path& folder);

// The logs a watch has seen: every log that its first start passed over as
// already there, and every log it has followed since. What a restart or a
// catch-up must not take for a new session. Looked up by name, never by a
// scan; a name is remembered once however often it is seen. The logs passed
// over take 16 bytes each and are shared between copies, never copied; a
// followed log takes under 64. A plain value: one thread at a time.
class SeenLogs {
public:
    SeenLogs() = default;

    // Every log of the listing, passed over.
    static SeenLogs passed_over(const std::vector<ListedLog>& listed);

    // Remembers a followed log, in place of whatever was known under its name.
    void remember(const SeenLog& log);

    bool holds(const std::filesystem::path& name) const;

    // How many names it remembers; a name both passed over and followed counts twice.
    std::size_t size() const { return (passed_over_ ? passed_over_->size() : 0) + followed_.size(); }

private:
    friend std::vector<std::filesystem::path> unseen_logs(const std::filesystem::path& folder,
                                                          const SeenLogs& seen);

    // Names are kept as 64-bit hashes: two names of one folder share one
    // with a chance of about one in 10^10 even at 50,000 logs.
    struct PassedOver {
        std::uint64_t name_key;
        std::uint64_t fingerprint;
    };
    struct Followed {
        std::uint64_t name_key;
        std::optional<files::FileIdentity> identity;
        std::uint64_t head_key;  // of the first head_size bytes
        std::size_t head_size;
    };

    std::shared_ptr<const std::vector<PassedOver>> passed_over_;  // sorted by name_key
    std::vector<Followed> followed_;                              // sorted by name_key
};

// The folder as a watch's first start finds it, from one listing: every log
// in it passed over, and the newest, which the watch follows.
struct FolderAtStart {
    SeenLogs seen;
    std::optional<NewestLog> newest;
};
FolderAtStart logs_at_start(const std::filesystem::path& folder);

// The logs of the folder that `seen` does not hold, oldest first (by
// last-write time, then by name): the sessions the game has begun unseen. A
// log counts as seen under its recorded name, or (renamed) under another
// name when the recorded name is gone and the log is the one recorded: with
// the status the listing gave a log passed over, or the identity and first
// bytes of a followed one (a file that merely took over a deleted log's
// identity has other first bytes). Lists the folder once and opens only a
// log that is neither held nor a log passed over renamed, and only when a
// followed log's name is gone.
std::vector<std::filesystem::path> unseen_logs(const std::filesystem::path& folder, const SeenLogs& seen);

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
    // Carries on at `offset` of the open `file`, which holds at least that
    // much and is the one at path `log`.
    static LogCursor at_offset(std::filesystem::path log, const files::ReadOnlyFile& file,
                               std::uint64_t offset);

    // The lines completed since the last pass, at most about max_batch_text
    // of text. With take_unterminated, a last line without its line feed too:
    // for a log the game has left for good. A file that has become shorter
    // than read_offset, another file now under the same path, or the log
    // rewritten in place (its first bytes, or the byte before read_offset,
    // changed), is read again from its start.
    std::vector<std::string> read_pass(bool take_unterminated = false);

    // True when the last pass took bytes and left more behind that are there
    // to be read now. A pass that took nothing never says so: whatever kept
    // it from reading would keep the next one from it too.
    bool has_more() const { return more_; }

    // Whether `other` names the file this cursor follows, however either is spelled.
    bool follows(const std::filesystem::path& other) const { return files::same_file(*log_, other); }

    // The followed log as far as the cursor has seen it.
    SeenLog seen() const { return {log_->filename(), identity_, head_}; }

    // The same position in the log of the same name in `folder`: for the
    // log's own folder, reached now through another path.
    LogCursor in_folder(const std::filesystem::path& folder) const;

    const std::filesystem::path& path() const { return *log_; }
    std::uint64_t read_offset() const { return read_offset_; }

    // Where the cursor stands, for a position handed to the page.
    LogPoint point() const;

    // Reads into the room that `before` read into: a cursor that takes over
    // from another (the next log of a session) reads no slower for being new.
    void take_room_of(LogCursor& before) { pass_room_ = std::move(before.pass_room_); }

private:
    LogCursor(std::filesystem::path log, std::uint64_t read_offset,
              std::optional<files::FileIdentity> identity)
        : log_(std::make_shared<const std::filesystem::path>(std::move(log))),
          read_offset_(read_offset),
          identity_(identity) {}

    // Whether the log, grown since the last pass, was written again from its
    // start; learns more of its first bytes on the way.
    bool rewritten(const files::ReadOnlyFile& file);

    // Shared between copies: a watch keeps a copy as its position for every
    // event a page has yet to take, and a path with its parts is most of one.
    std::shared_ptr<const std::filesystem::path> log_;
    std::uint64_t read_offset_;                    // where the next pass starts: just after a line feed, or 0
    std::optional<files::FileIdentity> identity_;  // of the file read_offset belongs to, once it was opened
    std::uint64_t searched_ = 0;                   // bytes after read_offset known to hold no line feed
    // The log's first bytes and the bytes just before read_offset (at most
    // tail_bytes), as they were read: a log rewritten in place keeps its
    // identity, not these.
    std::string head_;
    std::string tail_;
    std::optional<files::FileTime> last_write_;  // as of the last pass that opened the log
    bool more_ = false;

    // Room for a pass's bytes, kept for the cursor's later passes: a fresh
    // buffer for every pass comes from the system a page at a time, and those
    // page faults cost more than reading the bytes. Filled by each read, so
    // never cleared. Not kept per thread: MinGW frees a thread's own storage
    // before it destroys the objects in it, so a buffer owned there would be
    // freed at the thread's end through a pointer read from freed memory.
    // A copy of the cursor is a position and starts without room; only the
    // cursor that reads on needs it.
    class PassRoom {
    public:
        PassRoom() = default;
        PassRoom(const PassRoom&) {}
        PassRoom& operator=(const PassRoom&) { return *this; }
        PassRoom(PassRoom&& other) noexcept
            : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}
        PassRoom& operator=(PassRoom&& other) noexcept {
            bytes_ = std::move(other.bytes_);
            capacity_ = std::exchange(other.capacity_, 0);
            return *this;
        }
        ~PassRoom() = default;
        // At least `size` bytes, their contents whatever the last pass left.
        std::span<char> bytes(std::size_t size);

    private:
        std::unique_ptr<char[]> bytes_;
        std::size_t capacity_ = 0;
    };
    PassRoom pass_room_;
};

}  // namespace kestrone::combat_log
