#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A stand-in for the game, for trying the companion page and the program
// without it: writes combat logs into a folder the way the game does, either
// made up as it goes or replayed from a real log. One thread throughout.
namespace kestrone::simulated_game {

using Clock = std::chrono::steady_clock;

// The name the game gives a log begun at `when`, in local time:
// combat_YYYY-MM-DD_HH_MM_SS_ffffff.txt.
std::string log_file_name(std::chrono::system_clock::time_point when);
// The same from the local time's fields and the microseconds past its second.
std::string log_file_name(const std::tm& local, long long microseconds);

// The time of day of a line that starts with [HH:MM:SS.mmm], if it does.
std::optional<std::chrono::milliseconds> line_time(std::string_view line);

// Formats a time of day as the game's [HH:MM:SS.mmm]; wraps at midnight.
std::string format_line_time(std::chrono::milliseconds time_of_day);

// Where the time of the simulation comes from and how it waits: the real
// clock, or a test's clock that jumps.
class Pacer {
public:
    virtual ~Pacer() = default;
    virtual Clock::time_point now() = 0;
    // Waits until `when`. False when the run is to end instead.
    virtual bool wait_until(Clock::time_point when) = 0;
};

// The real clock. Waits in short slices so that `stop` (set from a signal
// handler) ends a wait soon.
class RealPacer : public Pacer {
public:
    explicit RealPacer(const std::atomic<bool>& stop) : stop_(stop) {}
    Clock::time_point now() override { return Clock::now(); }
    bool wait_until(Clock::time_point when) override;

private:
    const std::atomic<bool>& stop_;
};

// Makes up the lines of a group fighting a boss, in the game's layout and in
// Windows-1252, and how many of them each 100 ms holds: fights with bursts,
// and quiet spells between them.
class FightGenerator {
public:
    FightGenerator(std::uint32_t seed, double lines_per_second);

    int lines_in_next_tick();
    std::string next_line(std::chrono::milliseconds time_of_day);
    // The first line of a log: the player's character entering an area.
    std::string area_entered_line(std::chrono::milliseconds time_of_day);

private:
    std::mt19937 random_;
    double lines_per_tick_;
    int ticks_left_in_phase_ = 0;
    bool fighting_ = false;
    int burst_ticks_left_ = 0;
};

// One log file as the game writes it: lines gather in a buffer and reach the
// file in chunks of chunk_size bytes, cut wherever the chunk ends (often in
// the middle of a line), and whatever is left once flush_interval has passed
// since the last write. Lines end in CR LF.
class LogWriter {
public:
    // Creates the file, empty, as the game does when a session begins.
    static Result<LogWriter> create(const std::filesystem::path& file, std::size_t chunk_size,
                                    std::chrono::milliseconds flush_interval, Clock::time_point now);

    // The line without its ending, or with the ending it already has.
    Result<Done> add_line(std::string_view line, Clock::time_point now);
    // Writes what the buffer holds if flush_interval has passed.
    Result<Done> tick(Clock::time_point now);
    Result<Done> flush(Clock::time_point now);

    const std::filesystem::path& path() const { return path_; }

private:
    LogWriter(std::filesystem::path path, std::ofstream file, std::size_t chunk_size,
              std::chrono::milliseconds flush_interval, Clock::time_point now)
        : path_(std::move(path)),
          file_(std::move(file)),
          chunk_size_(chunk_size),
          flush_interval_(flush_interval),
          last_write_(now) {}
    Result<Done> write(std::size_t bytes, Clock::time_point now);

    std::filesystem::path path_;
    std::ofstream file_;
    std::string buffer_;
    std::size_t chunk_size_;
    std::chrono::milliseconds flush_interval_;
    Clock::time_point last_write_;
};

// Creates a new, empty log in `folder` named for the current time. Never
// takes the name of a file that is already there.
Result<LogWriter> begin_session(const std::filesystem::path& folder, std::size_t chunk_size,
                                std::chrono::milliseconds flush_interval, Clock::time_point now);

struct GameOptions {
    std::filesystem::path folder;
    double lines_per_second = 56;
    std::chrono::seconds session_length{120};     // on average; each session varies by up to a third
    std::optional<std::chrono::seconds> run_for;  // forever when empty
    std::uint32_t seed = 1;
    std::size_t chunk_size = 4096;
    std::chrono::milliseconds flush_interval{500};
    std::chrono::milliseconds first_lines_after{2000};  // a new log stays empty this long
};

// Makes up a log and writes it into the folder until the run ends, starting
// a new log now and then. Calls on_session with each new log's path.
Result<Done> play(const GameOptions& options, Pacer& pacer,
                  const std::function<void(const std::filesystem::path&)>& on_session);

// One line of a log to replay: its bytes with their ending, and when it is
// due, counted from the log's first timestamp.
struct ReplayLine {
    std::string bytes;
    std::chrono::milliseconds due;
};

// Splits a log into lines and works out when each is due. A line without a
// timestamp goes out with the line before it. A time more than 12 hours
// before the last one counts as the next day; a smaller step back, as no
// step at all. Unterminated last bytes count as a line.
std::vector<ReplayLine> replay_schedule(std::string_view log);

struct ReplayOptions {
    std::filesystem::path log;
    std::filesystem::path folder;
    double speed = 1;  // 2 replays twice as fast as the log was written
    std::size_t chunk_size = 4096;
    std::chrono::milliseconds flush_interval{500};
};

// Writes the log's lines into a new log in the folder at the pace of their
// timestamps divided by speed, with the game's buffering.
Result<Done> replay(const ReplayOptions& options, Pacer& pacer,
                    const std::function<void(const std::filesystem::path&)>& on_session);

}  // namespace kestrone::simulated_game
