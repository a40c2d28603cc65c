#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "combat_log/combat_log.h"
#include "common/result.h"

// The positions handed to the page with every watch event: where the event's
// last line ends, as text that a later run of the program understands, and
// a watch started again from one. A position holds no state of the process:
// it names the folder by the path it finally leads to, and the log by its
// name and bytes (its first ones, and those just before the offset), with
// its last-write time as of the position, never by a file's identity, which
// some file systems hand out afresh at every mount. What it cannot hold is
// the record of the logs seen: the logs begun after it are told from the
// folder as it is at the start, by their last-write times.
namespace kestrone::log_position {

// Never longer, and printable ASCII only, so a page can keep it anywhere.
inline constexpr std::size_t max_position_text = 1024;

// What tells the folder from another across runs: a key of the path it
// finally leads to. Nothing when the folder cannot be found.
std::optional<std::uint64_t> folder_key(const std::filesystem::path& folder);

// The position at `point` of a log in the folder of `folder_key`.
std::string position_text(std::uint64_t folder_key, const combat_log::LogPoint& point);

// Every refusal begins with this, so a page can tell a position that no
// longer fits from any other failure of a start.
inline constexpr std::string_view refusal_prefix = "Position: ";
inline constexpr std::string_view not_a_position_text = "Position: not a position of this program";
inline constexpr std::string_view other_folder_text = "Position: of another folder";
inline constexpr std::string_view log_gone_text = "Position: its log is gone: ";
inline constexpr std::string_view log_shorter_text = "Position: its log is shorter than the position: ";
inline constexpr std::string_view other_file_text = "Position: its log is no longer the file it was: ";

// A watch that carries on right after a position: the rest of its log, then
// every other log of the folder last written after the position (ties by
// name), oldest first, as new sessions. Every log of the folder but those
// counts as seen.
struct Resumption {
    combat_log::LogCursor log;
    std::vector<std::filesystem::path> new_sessions;
    combat_log::SeenLogs seen;
};

// From one listing of `folder` and one open of the position's log. A
// position that does not fit (not one of this program, of another folder,
// its log gone, shorter than the position, or no longer the same file up to
// it) is refused with one of the texts above.
Result<Resumption> resume(const std::filesystem::path& folder, std::string_view position);

}  // namespace kestrone::log_position
