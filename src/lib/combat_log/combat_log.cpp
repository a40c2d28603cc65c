#include "combat_log/combat_log.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_set>

#include "text/text.h"

namespace kestrone::combat_log {
namespace {

// Reads into `buffer` from `offset` until it is full or the file ends; a read
// error ends it early too. Returns how much was read.
std::size_t read_fully(const files::ReadOnlyFile& file, std::uint64_t offset, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::optional<std::size_t> count = file.read_at(offset + filled, buffer.subspan(filled));
        if (!count || *count == 0) break;
        filled += *count;
    }
    return filled;
}

// The file's first bytes, at most head_bytes; fewer when a read fails.
std::string read_head(const files::ReadOnlyFile& file) {
    std::array<char, head_bytes> buffer;
    return std::string(buffer.data(), read_fully(file, 0, buffer));
}

// The byte just before `offset`, when there is one and it can be read.
std::optional<char> byte_before(const files::ReadOnlyFile& file, std::uint64_t offset) {
    char byte = 0;
    if (offset == 0 || read_fully(file, offset - 1, std::span<char>(&byte, 1)) != 1) return std::nullopt;
    return byte;
}

// The bytes just before `offset`, at most tail_bytes; fewer when a read fails.
std::string read_tail(const files::ReadOnlyFile& file, std::uint64_t offset) {
    std::array<char, tail_bytes> buffer;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(offset, tail_bytes));
    const std::size_t read = read_fully(file, offset - length, std::span<char>(buffer.data(), length));
    return read == length ? std::string(buffer.data(), length) : std::string();
}

// Where a line that the game is still writing begins: just after the last line
// feed before `size`, or 0 when there is none. A line that has gone on for
// longer than a piece is not looked back over: its rest arrives as pieces.
std::uint64_t end_of_last_complete_line(const files::ReadOnlyFile& file, std::uint64_t size) {
    std::array<char, 8192> buffer;
    std::uint64_t end = size;
    while (end > 0 && size - end < max_batch_text) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(end, buffer.size()));
        const std::uint64_t start = end - length;
        if (read_fully(file, start, std::span<char>(buffer.data(), length)) != length)
            return size;  // cannot look back: skip what is there, as a whole
        const auto* line_feed = std::find(std::make_reverse_iterator(buffer.data() + length),
                                          std::make_reverse_iterator(buffer.data()), '\n')
                                    .base();
        if (line_feed != buffer.data()) return start + static_cast<std::uint64_t>(line_feed - buffer.data());
        end = start;
    }
    return end == 0 ? 0 : size;
}

// How many bytes of an over-long line go into its next piece: as many as keep
// the piece's text within text_limit, cut between characters, and never
// between the CR and the LF of the line's ending.
std::size_t piece_length(std::string_view rest, std::size_t text_limit) {
    std::size_t length = text::utf8_cut(rest, text_limit);
    if (!text::is_valid_utf8(rest.substr(0, length)))
        length = text::windows_1252_prefix_within(rest.substr(0, text_limit), text_limit);
    if (length > 1 && rest[length - 1] == '\r') --length;
    return std::max<std::size_t>(length, 1);
}

// A 64-bit key of the bytes: the standard library's string hash, which is
// 64 bits wide on every platform the program is built for.
static_assert(sizeof(std::size_t) == 8, "the record of seen logs relies on 64-bit keys");

template <typename Char>
std::uint64_t key_of(std::basic_string_view<Char> bytes) {
    return std::hash<std::basic_string_view<Char>>{}(bytes);
}

std::uint64_t key_of(const std::string& bytes) { return key_of(std::string_view(bytes)); }

std::uint64_t name_key(const std::filesystem::path& name) {
    return key_of(std::basic_string_view<std::filesystem::path::value_type>(name.native()));
}

// Folds one more value into a key (the finaliser of splitmix64).
std::uint64_t mixed(std::uint64_t key, std::uint64_t value) {
    std::uint64_t z = key ^ (value + 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
}

std::uint64_t fingerprint_of(const files::DirectoryEntry& entry) {
    if (!entry.last_write) return 0;
    std::uint64_t key = mixed(0, static_cast<std::uint64_t>(entry.last_write->seconds));
    key = mixed(key, static_cast<std::uint64_t>(entry.last_write->fraction));
    key = mixed(key, entry.size);
    if (entry.identity) key = mixed(mixed(key, entry.identity->volume), entry.identity->file);
    return key == 0 ? 1 : key;  // 0 stands for no status
}

constexpr auto by_name_key = [](const auto& a, const auto& b) { return a.name_key < b.name_key; };

template <typename Entry>
auto find_key(const std::vector<Entry>& entries, std::uint64_t key) {
    const auto found =
        std::lower_bound(entries.begin(), entries.end(), key,
                         [](const Entry& entry, std::uint64_t k) { return entry.name_key < k; });
    return found != entries.end() && found->name_key == key ? found : entries.end();
}

// The log with the latest last-write time; among equal times, the one listed last.
std::optional<NewestLog> newest_of(const std::filesystem::path& folder, const std::vector<ListedLog>& logs) {
    const ListedLog* best = nullptr;
    for (const ListedLog& log : logs)
        // No time ranks below every time; among equal times the entry listed last wins.
        if (!best || !(best->last_write > log.last_write)) best = &log;
    if (!best) return std::nullopt;
    return NewestLog{folder / best->name, files::path_text(best->name), best->last_write};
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

std::vector<ListedLog> list_logs(const std::filesystem::path& folder) {
    std::vector<ListedLog> logs;
    files::list_directory(folder, [&](const files::DirectoryEntry& entry) {
        if (!is_combat_log_name(entry.name)) return;
        logs.push_back({entry.name, entry.last_write, fingerprint_of(entry)});
    });
    return logs;
}

std::optional<NewestLog> select_newest_log(const std::filesystem::path& folder) {
    return newest_of(folder, list_logs(folder));
}

SeenLog seen_now(const std::filesystem::path& log) {
    SeenLog seen{log.filename(), std::nullopt, {}};
    if (const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(log)) {
        seen.identity = file->identity();
        seen.head = read_head(*file);
    }
    return seen;
}

SeenLogs SeenLogs::passed_over(const std::vector<ListedLog>& listed) {
    auto logs = std::make_shared<std::vector<PassedOver>>();
    logs->reserve(listed.size());
    for (const ListedLog& log : listed) logs->push_back({name_key(log.name), log.fingerprint});
    std::sort(logs->begin(), logs->end(), by_name_key);
    SeenLogs seen;
    seen.passed_over_ = std::move(logs);
    return seen;
}

void SeenLogs::remember(const SeenLog& log) {
    Followed followed{name_key(log.name), log.identity, key_of(log.head), log.head.size()};
    const auto place = std::lower_bound(followed_.begin(), followed_.end(), followed, by_name_key);
    if (place != followed_.end() && place->name_key == followed.name_key)
        *place = followed;
    else
        followed_.insert(place, followed);
}

bool SeenLogs::holds(const std::filesystem::path& name) const {
    const std::uint64_t key = name_key(name);
    return find_key(followed_, key) != followed_.end() ||
           (passed_over_ && find_key(*passed_over_, key) != passed_over_->end());
}

FolderAtStart logs_at_start(const std::filesystem::path& folder) {
    const std::vector<ListedLog> listed = list_logs(folder);
    return {SeenLogs::passed_over(listed), newest_of(folder, listed)};
}

std::vector<std::filesystem::path> unseen_logs(const std::filesystem::path& folder, const SeenLogs& seen) {
    static const std::vector<SeenLogs::PassedOver> none;
    const std::vector<SeenLogs::PassedOver>& passed_over = seen.passed_over_ ? *seen.passed_over_ : none;
    // Which recorded names the folder still holds: only a log whose name has
    // gone can have been renamed to another.
    std::vector<bool> passed_over_listed(passed_over.size());
    std::vector<bool> followed_listed(seen.followed_.size());
    std::vector<ListedLog> candidates;
    for (ListedLog& log : list_logs(folder)) {
        const std::uint64_t key = name_key(log.name);
        const auto followed = find_key(seen.followed_, key);
        const auto passed = find_key(passed_over, key);
        if (followed != seen.followed_.end()) followed_listed[followed - seen.followed_.begin()] = true;
        if (passed != passed_over.end()) passed_over_listed[passed - passed_over.begin()] = true;
        if (followed == seen.followed_.end() && passed == passed_over.end())
            candidates.push_back(std::move(log));
    }
    if (candidates.empty()) return {};

    std::unordered_set<std::uint64_t> gone_fingerprints;
    for (std::size_t i = 0; i < passed_over.size(); ++i)
        if (!passed_over_listed[i] && passed_over[i].fingerprint != 0)
            gone_fingerprints.insert(passed_over[i].fingerprint);
    std::vector<const SeenLogs::Followed*> gone_followed;
    for (std::size_t i = 0; i < seen.followed_.size(); ++i)
        if (!followed_listed[i] && seen.followed_[i].identity && seen.followed_[i].head_size > 0)
            gone_followed.push_back(&seen.followed_[i]);

    const auto renamed = [&](const ListedLog& log) {
        if (log.fingerprint != 0 && gone_fingerprints.contains(log.fingerprint)) return true;
        if (gone_followed.empty()) return false;
        const SeenLog now = seen_now(folder / log.name);
        return now.identity && std::any_of(gone_followed.begin(), gone_followed.end(), [&](const auto* gone) {
                   return gone->identity == now.identity && now.head.size() >= gone->head_size &&
                          key_of(std::string_view(now.head).substr(0, gone->head_size)) == gone->head_key;
               });
    };
    std::vector<ListedLog> unseen;
    for (ListedLog& log : candidates)
        if (!renamed(log)) unseen.push_back(std::move(log));
    std::sort(unseen.begin(), unseen.end(), [](const ListedLog& a, const ListedLog& b) {
        return std::tie(a.last_write, a.name) < std::tie(b.last_write, b.name);
    });
    std::vector<std::filesystem::path> paths;
    paths.reserve(unseen.size());
    for (const ListedLog& log : unseen) paths.push_back(folder / log.name);
    return paths;
}

std::size_t take_lines(std::string_view bytes, bool take_unterminated, std::vector<std::string>& lines,
                       std::size_t text_limit) {
    std::size_t text = 0;
    std::size_t start = 0;
    // Moves a decoded line into the batch; false when the batch has no room left for it.
    const auto add = [&](std::string line) {
        if (!lines.empty() && text + line.size() > text_limit) return false;
        text += line.size();
        if (!line.empty()) lines.push_back(std::move(line));
        return true;
    };
    while (start < bytes.size()) {
        std::size_t line_feed = bytes.find('\n', start);
        const bool terminated = line_feed != std::string_view::npos;
        if (!terminated) line_feed = bytes.size();
        if (terminated || take_unterminated) {
            std::size_t end = line_feed;
            // Only the CR of a CR LF ending goes, or one that an abandoned line ends in.
            if (end > start && bytes[end - 1] == '\r') --end;
            std::string line = text::decode_log_line(bytes.substr(start, end - start));
            if (line.size() <= text_limit) {
                if (!add(std::move(line))) break;
                start = std::min(line_feed + 1, bytes.size());
                continue;
            }
        } else if (line_feed - start < text_limit) {
            break;  // the rest of the line is still to come
        }
        // A line too long for one event goes out a piece at a time, even before it ends.
        const std::size_t length = piece_length(bytes.substr(start, line_feed - start), text_limit);
        if (!add(text::decode_log_line(bytes.substr(start, length)))) break;
        start += length;
    }
    return start;
}

std::span<char> LogCursor::PassRoom::bytes(std::size_t size) {
    if (size > capacity_) {
        bytes_ = std::make_unique_for_overwrite<char[]>(size);
        capacity_ = size;
    }
    return {bytes_.get(), size};
}

LogCursor LogCursor::at_end(std::filesystem::path log) {
    LogCursor cursor(std::move(log), 0, std::nullopt);
    // A log that cannot be opened now is delivered from its start once it can.
    if (const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(*cursor.log_)) {
        cursor.identity_ = file->identity();
        cursor.read_offset_ = end_of_last_complete_line(*file, file->size_when_opened());
        cursor.head_ = read_head(*file);
        cursor.tail_ = read_tail(*file, cursor.read_offset_);
        cursor.last_write_ = file->last_write_when_opened();
    }
    return cursor;
}

LogCursor LogCursor::at_offset(std::filesystem::path log, const files::ReadOnlyFile& file,
                               std::uint64_t offset) {
    LogCursor cursor(std::move(log), offset, file.identity());
    cursor.head_ = read_head(file);
    cursor.tail_ = read_tail(file, offset);
    cursor.last_write_ = file.last_write_when_opened();
    return cursor;
}

LogPoint LogCursor::point() const {
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(read_offset_, head_.size()));
    return {log_->filename(), read_offset_, head_.substr(0, head), tail_, last_write_};
}

LogCursor LogCursor::at_start(std::filesystem::path log) {
    return LogCursor(std::move(log), 0, std::nullopt);
}

LogCursor LogCursor::in_folder(const std::filesystem::path& folder) const {
    LogCursor moved = *this;
    moved.log_ = std::make_shared<const std::filesystem::path>(folder / log_->filename());
    return moved;
}

bool LogCursor::rewritten(const files::ReadOnlyFile& file) {
    const std::string head = read_head(file);
    const std::size_t common = std::min(head.size(), head_.size());
    if (head.compare(0, common, head_, 0, common) != 0) return true;
    if (head.size() > head_.size()) head_ = head;
    if (tail_.empty() || read_offset_ <= head_.size()) return false;
    const std::optional<char> before = byte_before(file, read_offset_);
    return before && before != tail_.back();
}

std::vector<std::string> LogCursor::read_pass(bool take_unterminated) {
    std::vector<std::string> lines;
    more_ = false;
    const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(*log_);
    if (!file) return lines;
    const std::uint64_t size = file->size_when_opened();
    // Another file under the log's name, the log cut short, or the log
    // written again from its start: what the offset counted is gone, so the
    // file is new from its first byte. Only a log that has grown can have
    // been rewritten unseen; until then there is nothing to read anyway.
    bool start_over = identity_ != file->identity() || size < read_offset_ + searched_;
    if (!start_over && size > read_offset_ + searched_) start_over = rewritten(*file);
    if (start_over) {
        if (identity_) read_offset_ = 0;
        searched_ = 0;
        identity_ = file->identity();
        head_ = read_head(*file);
        tail_.clear();
    }
    if (size < read_offset_) read_offset_ = 0;
    last_write_ = file->last_write_when_opened();

    const std::uint64_t available = size - read_offset_;
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(available, max_pass_bytes));
    const bool reaches_end = window == available;
    // The usual idle pass: nothing new, or only more of a line still being written.
    if (window == searched_ && !(take_unterminated && reaches_end && searched_ > 0)) return lines;

    if (searched_ > 0 && !take_unterminated && window < max_pass_bytes) {
        // A line still being written: look only at what was added since.
        const std::size_t wanted = window - static_cast<std::size_t>(searched_);
        const std::span<char> added_bytes = pass_room_.bytes(wanted);
        const std::size_t added = read_fully(*file, read_offset_ + searched_, added_bytes);
        // string_view's find is memchr, several times quicker than a loop.
        if (std::string_view(added_bytes.data(), added).find('\n') == std::string_view::npos) {
            searched_ += added;
            return lines;
        }
    }
    const std::span<char> buffer = pass_room_.bytes(window);
    const std::string_view bytes(buffer.data(), read_fully(*file, read_offset_, buffer));
    // The offset moves by what was taken, never by where the file's reads
    // ended, so a line is never split and never delivered twice.
    const bool last_line_too = take_unterminated && reaches_end && bytes.size() == window;
    const std::size_t taken = take_lines(bytes, last_line_too, lines);
    read_offset_ += taken;
    if (taken > 0) {
        if (taken >= tail_bytes) {
            tail_.assign(bytes.substr(taken - tail_bytes, tail_bytes));
        } else {
            tail_.append(bytes.substr(0, taken));
            if (tail_.size() > tail_bytes) tail_.erase(0, tail_.size() - tail_bytes);
        }
    }
    const std::string_view rest = bytes.substr(taken);
    // The batch filled up before everything takeable was taken.
    const bool batch_full = rest.find('\n') != std::string_view::npos || (last_line_too && !rest.empty()) ||
                            rest.size() >= max_batch_text;
    searched_ = batch_full ? 0 : rest.size();
    // A pass that took nothing (a read that failed, or delivered less than
    // the size promised) goes back to the normal pace.
    more_ = taken > 0 && (batch_full || !reaches_end);
    return lines;
}

}  // namespace kestrone::combat_log
