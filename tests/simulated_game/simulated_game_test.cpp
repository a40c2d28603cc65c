/*
 * Tests the simulated game, which writes combat logs into a folder: file naming, empty session
 * starts, live writing over a faked clock, and replay of an existing log paced by its timestamps.
 * JumpingPacer stands in for the clock. play and replay ask it for the time and wait on it, and
 * each wait first lets the test inspect the files, then jumps straight to the requested moment.
 * That is how ten simulated minutes run without any sleeping.
 */
#include "simulated_game.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>

#include "support/test_support.h"

namespace kestrone::simulated_game {
namespace {

using namespace std::chrono_literals;
using kestrone::testing::TempFolder;

// Reads in binary mode, so CR LF pairs and single high bytes come back exactly as written.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sorted so the result does not depend on the order the directory lists its entries.
std::vector<std::filesystem::path> logs_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    return logs;
}

// Time that jumps to wherever the code under test waits for, calling
// `on_wait` first so a test can look at the files as they are at that moment.
class JumpingPacer : public Pacer {
public:
    Clock::time_point now() override { return now_; }
    // Time never moves backwards: a wait for an earlier moment leaves now_ unchanged. Returning
    // true means the waiting code never sees an interrupted wait.
    bool wait_until(Clock::time_point when) override {
        if (on_wait) on_wait(now_);
        now_ = std::max(now_, when);
        return true;
    }
    std::function<void(Clock::time_point)> on_wait;
    // A fixed starting point, so elapsed simulated time is always now() - start.
    const Clock::time_point start = Clock::time_point{} + 1h;

private:
    Clock::time_point now_ = start;
};

TEST(SimulatedGame, NamesLogsAsTheGameDoes) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from zero, so 6 is the seventh month; the file name
    // shows 07. The second case shows the six-digit field zero-padded, 0 becoming 000000.
    t.tm_year = 2021 - 1900, t.tm_mon = 6, t.tm_mday = 11, t.tm_hour = 15, t.tm_min = 39, t.tm_sec = 7;
    EXPECT_EQ(log_file_name(t, 966187), "combat_2021-07-11_15_39_07_966187.txt");
    EXPECT_EQ(log_file_name(t, 0), "combat_2021-07-11_15_39_07_000000.txt");

    // Sessions begun at once still get names of their own, and start empty.
    TempFolder folder;
    std::vector<std::filesystem::path> begun;
    // Three sessions begun at the same instant must still yield three distinct files.
    for (int i = 0; i < 3; ++i) {
        auto log = begin_session(folder.path(), 4096, 500ms, Clock::now());
        ASSERT_TRUE(log.ok()) << log.error();
        begun.push_back(log.value().path());
    }
    auto logs = logs_in(folder.path());
    ASSERT_EQ(logs.size(), 3u);
    for (const auto& log : logs) {
        EXPECT_TRUE(std::regex_match(log.filename().string(),
                                     std::regex(R"(combat_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d_\d{6}\.txt)")))
            << log;
        // begin_session creates the file but writes nothing into it.
        EXPECT_EQ(std::filesystem::file_size(log), 0u);
    }
}

TEST(SimulatedGame, WritesLogsAsTheGameDoes) {
    TempFolder folder;
    GameOptions options;
    options.folder = folder.path();
    options.run_for = 10min;
    options.session_length = 4min;
    JumpingPacer pacer;
    // Whether the game ever left a line half-written for a reader to find.
    bool cut_mid_line = false;
    std::filesystem::path current;
    // At each wait, looks at the last byte of the current log. A non-newline final byte means a
    // reader at that moment would find a partial line. Once that has been seen, the check stops.
    pacer.on_wait = [&](Clock::time_point) {
        if (cut_mid_line || current.empty()) return;
        std::ifstream in(current, std::ios::binary | std::ios::ate);
        // An empty or unreadable file has no last byte to examine.
        if (in.tellg() <= 0) return;
        in.seekg(-1, std::ios::end);
        if (in.get() != '\n') cut_mid_line = true;
    };
    std::vector<std::filesystem::path> sessions;
    // The callback fires for each new session log, which also tells on_wait which file to watch.
    auto played = play(options, pacer, [&](const std::filesystem::path& log) {
        sessions.push_back(log);
        current = log;
    });
    ASSERT_TRUE(played.ok()) << played.error();
    // play stops exactly at run_for, measured on the simulated clock.
    EXPECT_EQ(pacer.now() - pacer.start, 10min);
    // Ten minutes with four-minute sessions must produce at least two logs.
    ASSERT_GE(sessions.size(), 2u) << "a new log now and then";
    EXPECT_EQ(logs_in(folder.path()).size(), sessions.size());
    EXPECT_TRUE(cut_mid_line);

    std::size_t lines = 0, accented = 0;
    for (const auto& log : sessions) {
        std::string bytes = read(log);
        ASSERT_FALSE(bytes.empty());
        // Although lines were cut mid-write during the run, every finished log ends on a complete
        // CR LF line.
        ASSERT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << "ends on a whole line once done";
        std::size_t start = 0;
        // Splits on '\n' and keeps each line's own CR LF, so the terminator can be checked per
        // line.
        for (auto end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
            std::string line = bytes.substr(start, end + 1 - start);
            start = end + 1;
            ASSERT_GE(line.size(), 16u);
            ASSERT_EQ(line.substr(line.size() - 2), "\r\n") << line;
            // Every line, not just the first, must carry a timestamp line_time can read.
            ASSERT_TRUE(line_time(line)) << line;
            if (lines == 0) {
                EXPECT_NE(line.find("AreaEntered"), std::string::npos) << line;
            }
            // Windows-1252: the player's name in single bytes, never UTF-8.
            if (line.find("@Sh\xE0'd\xF8w#") != std::string::npos) ++accented;
            // No 0xC3 byte anywhere is taken as a sign that nothing was written as UTF-8.
            EXPECT_EQ(line.find("\xC3"), std::string::npos) << line;
            ++lines;
        }
        // start reaching the end means no bytes follow the last newline.
        EXPECT_EQ(start, bytes.size());
    }
    EXPECT_GT(accented, 0u);
    // About 56 a second over a long run, fights and quiet spells together.
    double per_second = static_cast<double>(lines) / 600;
    EXPECT_GT(per_second, 45);
    EXPECT_LT(per_second, 67);
}

// Due times are milliseconds after the first timestamp. An untimed line takes the due time of the
// line before it. A step back of 100 ms is clamped, so the next line is still measured from the
// first: 2.500 - 2.000 = 500. Crossing midnight, 23:59:59 to 00:00:01, counts as 2000 ms.
TEST(SimulatedGame, SchedulesReplayedLinesByTheirTimestamps) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<long long> due_ms;
    };
    const std::vector<Case> cases{
        {"in order", "[10:00:00.000] a\r\n[10:00:01.250] b\r\n[10:00:03.000] c\r\n", {0, 1250, 3000}},
        {"a line without a time goes with the one before",
         "[10:00:00.000] a\r\nno time\r\n[10:00:02.000] b\r\n",
         {0, 0, 2000}},
        {"lines before the first time go at once", "header\r\n[10:00:05.000] a\r\n", {0, 0}},
        {"a small step back is no step",
         "[10:00:02.000] a\r\n[10:00:01.900] b\r\n[10:00:02.500] c\r\n",
         {0, 0, 500}},
        {"past midnight", "[23:59:59.000] a\r\n[00:00:01.000] b\r\n", {0, 2000}},
        {"an unterminated last line counts", "[10:00:00.000] a\r\n[10:00:00.100] b", {0, 100}},
    };
    for (const auto& c : cases) {
        auto lines = replay_schedule(c.log);
        std::vector<long long> due;
        std::string joined;
        for (const auto& line : lines) {
            due.push_back(line.due.count());
            joined += line.bytes;
        }
        EXPECT_EQ(due, c.due_ms) << c.name;
        EXPECT_EQ(joined, c.log) << c.name << ": the bytes are kept as they are";
    }
}

TEST(SimulatedGame, ReplaysAtThePaceOfTheLogTimesTheSpeed) {
    TempFolder folder;
    // Twenty lines over 9.5 s, in Windows-1252, one of them without a time.
    std::string log;
    std::vector<long long> due;
    for (int i = 0; i < 20; ++i) {
        char time[32];
        // Line i is stamped i/2 seconds after :30, plus 500 ms when i is odd, so it falls due at
        // i*500 ms. The last line, i = 19, is due at 9500 ms.
        std::snprintf(time, sizeof time, "[21:15:%02d.%03d]", 30 + i / 2, (i % 2) * 500);
        log += std::string(time) + " [@Sh\xE0'd\xF8w#690124308215230] line " + std::to_string(i) + "\r\n";
        due.push_back(i * 500);
        if (i == 7) {
            log += "continued\r\n";
            due.push_back(i * 500);
        }
    }
    kestrone::testing::write_file(folder / "fight.txt", log);

    ReplayOptions options;
    options.log = folder / "fight.txt";
    options.folder = folder / "CombatLogs";
    options.speed = 4;
    options.chunk_size = 1;  // every line reaches the file as soon as it is written
    JumpingPacer pacer;
    std::filesystem::path written;
    auto schedule = replay_schedule(log);
    // At speed 4 a line due at d ms should appear at start + d/4 ms, using integer division as the
    // expectation does. The file must then hold exactly the lines whose time has come.
    pacer.on_wait = [&](Clock::time_point now) {
        // At every moment the file holds exactly the lines due by then, in order.
        std::string expected;
        for (const auto& line : schedule)
            if (pacer.start + std::chrono::milliseconds(line.due.count() / 4) <= now) expected += line.bytes;
        ASSERT_EQ(read(written), expected) << "at " << (now - pacer.start) / 1ms << " ms";
    };
    auto replayed =
        replay(options, pacer, [&](const std::filesystem::path& log_file) { written = log_file; });
    ASSERT_TRUE(replayed.ok()) << replayed.error();
    EXPECT_EQ(written.parent_path(), options.folder);
    EXPECT_EQ(read(written), log);
    // Replay ends when the last line is due: 9500 ms / 4 = 2375 ms of simulated time.
    EXPECT_EQ(pacer.now() - pacer.start, 9500ms / 4);

    // Speeds that mean nothing are refused before anything is written.
    for (double speed : {0.0, -1.0, std::nan("")}) {
        options.speed = speed;
        options.folder = folder / "never";
        EXPECT_FALSE(replay(options, pacer, [](const std::filesystem::path&) {}).ok());
        EXPECT_FALSE(std::filesystem::exists(options.folder));
    }
}

}  // namespace
}  // namespace kestrone::simulated_game
