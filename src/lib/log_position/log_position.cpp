#include "log_position/log_position.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <tuple>
#include <utility>

#include "files/files.h"

namespace kestrone::log_position {
namespace {

// The form's first field: a position of another form (a later version's,
// say) is not taken for one of this.
constexpr std::string_view form = "K1";

// FNV-1a: fixed by its definition, so every build and every later version
// of the program computes the same key from the same bytes.
std::uint64_t key_of(std::string_view bytes) {
    std::uint64_t key = 0xcbf29ce484222325;
    for (const char byte : bytes) {
        key ^= static_cast<unsigned char>(byte);
        key *= 0x100000001b3;
    }
    return key;
}

bool is_unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string percent_encoded(std::string_view text) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        if (is_unreserved(c)) {
            encoded += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xF];
        }
    }
    return encoded;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_unreserved(text[i])) {
            decoded += text[i];
            continue;
        }
        unsigned value = 0;
        if (text[i] != '%' || text.size() - i < 3) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
        decoded += static_cast<char>(value);
        i += 2;
    }
    return decoded;
}

std::string hex(std::uint64_t value) {
    std::array<char, 16> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16).ptr;
    return std::string(buffer.data(), end);
}

template <typename Number>
std::optional<Number> number_of(std::string_view text, int base = 10) {
    Number value{};
    if (text.empty() || text.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A run of bytes known by its length and key: the log's first bytes, or
// those before the offset.
struct KnownBytes {
    std::size_t size = 0;
    std::uint64_t key = 0;

    static KnownBytes of(std::string_view bytes) { return {bytes.size(), key_of(bytes)}; }
    std::string text() const { return std::to_string(size) + "-" + hex(key); }
    static std::optional<KnownBytes> from(std::string_view text) {
        const std::size_t dash = text.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        const auto size = number_of<std::size_t>(text.substr(0, dash));
        const auto key = number_of<std::uint64_t>(text.substr(dash + 1), 16);
        if (!size || !key) return std::nullopt;
        return KnownBytes{*size, *key};
    }
};

// A position as read back from its text.
struct Position {
    std::uint64_t folder = 0;
    std::uint64_t offset = 0;
    files::FileTime last_write;
    KnownBytes head;
    KnownBytes tail;
    std::optional<std::string> name;  // nothing when only its key could be kept
    std::uint64_t name_key = 0;

    // Whether `listed` is the position's log.
    bool names(const std::filesystem::path& listed) const {
        const std::string text = files::path_text(listed);
        return name ? text == *name : key_of(text) == name_key;
    }
    std::string name_for_people() const { return name ? *name : "(a log whose name is too long to keep)"; }
};

std::optional<Position> parse(std::string_view text) {
    if (text.size() > max_position_text) return std::nullopt;
    std::array<std::string_view, 8> fields;
    for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
        const std::size_t dot = text.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        fields[i] = text.substr(0, dot);
        text.remove_prefix(dot + 1);
    }
    fields.back() = text;
    if (fields[0] != form) return std::nullopt;
    Position position;
    const auto folder = number_of<std::uint64_t>(fields[1], 16);
    const auto offset = number_of<std::uint64_t>(fields[2]);
    const auto seconds = number_of<std::int64_t>(fields[3]);
    const auto fraction = number_of<std::int64_t>(fields[4]);
    const auto head = KnownBytes::from(fields[5]);
    const auto tail = KnownBytes::from(fields[6]);
    if (!folder || !offset || !seconds || !fraction || !head || !tail) return std::nullopt;
    if (head->size > combat_log::head_bytes || tail->size > combat_log::tail_bytes || head->size > *offset ||
        tail->size > *offset)
        return std::nullopt;
    position.folder = *folder;
    position.offset = *offset;
    position.last_write = {*seconds, *fraction};
    position.head = *head;
    position.tail = *tail;
    const std::string_view name = fields[7];
    if (name.starts_with('n')) {
        position.name = percent_decoded(name.substr(1));
        if (!position.name || position.name->empty()) return std::nullopt;
    } else if (name.starts_with('h')) {
        const auto key = number_of<std::uint64_t>(name.substr(1), 16);
        if (!key) return std::nullopt;
        position.name_key = *key;
    } else {
        return std::nullopt;
    }
    return position;
}

// Whether `now`, read from the log as it is, begins with the bytes that `known` stands for.
bool begins_with(std::string_view now, const KnownBytes& known) {
    return now.size() >= known.size && key_of(now.substr(0, known.size)) == known.key;
}
bool ends_with(std::string_view now, const KnownBytes& known) {
    return now.size() >= known.size && key_of(now.substr(now.size() - known.size)) == known.key;
}

}  // namespace

std::optional<std::uint64_t> folder_key(const std::filesystem::path& folder) {
    const std::optional<std::string> final_path = files::final_path_text(folder);
    if (!final_path) return std::nullopt;
    return key_of(*final_path);
}

std::string position_text(std::uint64_t folder_key, const combat_log::LogPoint& point) {
    const files::FileTime last_write = point.last_write.value_or(files::FileTime{});
    std::string text = std::string(form) + "." + hex(folder_key) + "." + std::to_string(point.offset) + "." +
                       std::to_string(last_write.seconds) + "." + std::to_string(last_write.fraction) + "." +
                       KnownBytes::of(point.head).text() + "." + KnownBytes::of(point.tail).text() + ".";
    const std::string name = files::path_text(point.name);
    const std::string encoded = percent_encoded(name);
    // A name too long to spell within the bound (real logs' names are 40
    // characters) is kept as a key, and found by it in the folder's listing.
    if (text.size() + 1 + encoded.size() <= max_position_text)
        text += "n" + encoded;
    else
        text += "h" + hex(key_of(name));
    return text;
}

Result<Resumption> resume(const std::filesystem::path& folder, std::string_view text) {
    const std::optional<Position> position = parse(text);
    if (!position) return Result<Resumption>::failure(std::string(not_a_position_text));
    if (folder_key(folder) != position->folder)
        return Result<Resumption>::failure(std::string(other_folder_text));

    std::vector<combat_log::ListedLog> listed = combat_log::list_logs(folder);
    const auto own = std::find_if(listed.begin(), listed.end(), [&](const combat_log::ListedLog& log) {
        return position->names(log.name);
    });
    const std::string name = position->name_for_people();
    if (own == listed.end()) return Result<Resumption>::failure(std::string(log_gone_text) + name);
    const std::filesystem::path log_name = own->name;
    const std::optional<files::ReadOnlyFile> file = files::ReadOnlyFile::open(folder / log_name);
    if (!file) return Result<Resumption>::failure(std::string(log_gone_text) + name);
    if (file->size_when_opened() < position->offset)
        return Result<Resumption>::failure(std::string(log_shorter_text) + name);
    combat_log::LogCursor cursor =
        combat_log::LogCursor::at_offset(folder / log_name, *file, position->offset);
    const combat_log::LogPoint now = cursor.point();
    if (!begins_with(now.head, position->head) || !ends_with(now.tail, position->tail))
        return Result<Resumption>::failure(std::string(other_file_text) + name);

    // The logs begun after the position: last written after it. The game
    // writes one log at a time, so every log it began later was last
    // written later than the position's log was when the position was made.
    const auto later = [&](const combat_log::ListedLog& log) {
        return log.name != log_name && log.last_write &&
               std::tie(*log.last_write, log.name) > std::tie(position->last_write, log_name);
    };
    std::vector<combat_log::ListedLog> sessions;
    std::vector<combat_log::ListedLog> passed_over;
    for (combat_log::ListedLog& log : listed) (later(log) ? sessions : passed_over).push_back(std::move(log));
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return std::tie(a.last_write, a.name) < std::tie(b.last_write, b.name);
    });
    std::vector<std::filesystem::path> new_sessions;
    new_sessions.reserve(sessions.size());
    for (const combat_log::ListedLog& log : sessions) new_sessions.push_back(folder / log.name);
    return Result<Resumption>::success(
        {std::move(cursor), std::move(new_sessions), combat_log::SeenLogs::passed_over(passed_over)});
}

}  // namespace kestrone::log_position
