// kestrone-bridge.exe driven end to end, on pipes, as a page's developer or
// a test script drives it on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace kestrone {
namespace {

using nlohmann::json;
using testing::append_file;
using testing::TempFolder;
using testing::write_file;

class BridgeProcess {
public:
    explicit BridgeProcess(const char* program) : process_(program) {}

    void send(const json& request) { ASSERT_TRUE(process_.write(request.dump() + "\n")); }

    // The next line the program writes, or null when none comes in time.
    json next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                // Output goes as bytes: no CR may have been slipped in before the LF.
                EXPECT_FALSE(pending_.substr(0, end).ends_with('\r')) << pending_.substr(0, end);
                json line = json::parse(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            const std::optional<std::string> bytes = process_.read_some(left);
            if (!bytes) return nullptr;
            pending_ += *bytes;
        }
    }

    // The lines of the next "swtor-log-lines" events, until there are `count`:
    // a pass may catch an append half-way and deliver its lines in two events.
    json next_lines(std::size_t count) {
        json lines = json::array();
        while (lines.size() < count) {
            json event = next();
            if (event.value("event", "") != "swtor-log-lines") return event;
            for (auto& line : event["payload"]) lines.push_back(std::move(line));
        }
        return lines;
    }

    int finish() { return process_.finish(); }
    void close_output() { process_.close_output(); }
    std::optional<int> wait_for_end(std::chrono::milliseconds limit) { return process_.wait_for_end(limit); }

private:
    testing::ChildProcess process_;
    std::string pending_;
};

class ProgramTest : public ::testing::TestWithParam<const char*> {
protected:
    // The program under test, watching `folder` and answered.
    ::testing::AssertionResult start_watch(BridgeProcess& bridge) {
        bridge.send({{"id", 1},
                     {"cmd", "start_swtor_folder_watcher"},
                     {"args", {{"folder", testing::text_of(folder.path())}}}});
        const json answer = bridge.next();
        if (answer == json{{"id", 1}, {"ok", "combat_2026-12-15_20_00_00_000000.txt"}})
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "answered " << answer.dump();
    }

    TempFolder folder;
    const std::filesystem::path log = folder / "combat_2026-12-15_20_00_00_000000.txt";
};

TEST_P(ProgramTest, FollowsAFolderFromStartToStop) {
    write_file(log, "[20:00:00.000] before the watch\r\n");
    BridgeProcess bridge(GetParam());
    EXPECT_TRUE(start_watch(bridge));

    // Windows-1252, as the game writes, and UTF-8.
    append_file(log,
                "[20:00:01.000] Sh\xE0'd\xF8w hits\r\n[20:00:01.100] Fl\xC3\xBC"
                "chtiger \xE2\x82\xAC \xF0\x9F\x98\x80\r\n");
    EXPECT_EQ(bridge.next_lines(2), (json{"[20:00:01.000] Sh\xC3\xA0'd\xC3\xB8w hits",
                                          "[20:00:01.100] Fl\xC3\xBC"
                                          "chtiger \xE2\x82\xAC \xF0\x9F\x98\x80"}));

    write_file(folder / "combat_2026-12-15_21_00_00_000000.txt", "[21:00:00.000] new session\r\n");
    // Each watch event says where it leaves the page; its lines' log too.
    json session = bridge.next();
    EXPECT_TRUE(session["position"].is_string()) << session;
    session.erase("position");
    EXPECT_EQ(session,
              (json{{"event", "swtor-new-session"}, {"payload", "combat_2026-12-15_21_00_00_000000.txt"}}));
    json lines = bridge.next();
    EXPECT_TRUE(lines["position"].is_string()) << lines;
    lines.erase("position");
    EXPECT_EQ(lines, (json{{"event", "swtor-log-lines"},
                           {"log", "combat_2026-12-15_21_00_00_000000.txt"},
                           {"payload", {"[21:00:00.000] new session"}}}));

    bridge.send({{"id", 2}, {"cmd", "stop_swtor_log_watcher"}});
    EXPECT_EQ(bridge.next(), (json{{"id", 2}, {"ok", nullptr}}));
    append_file(folder / "combat_2026-12-15_21_00_00_000000.txt", "[21:00:01.000] after the stop\r\n");
    EXPECT_EQ(bridge.next(std::chrono::milliseconds(500)), nullptr) << "nothing after the stop";
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.next(), nullptr) << "nothing may follow the end of input";
}

TEST_P(ProgramTest, EndsAtOnceWhenItsReaderGoesAwayThoughItsInputStaysOpen) {
    write_file(log, "");
    BridgeProcess bridge(GetParam());
    ASSERT_TRUE(start_watch(bridge));
    bridge.close_output();
    append_file(log, "[20:00:01.000] nobody reads this\r\n");
    EXPECT_EQ(bridge.wait_for_end(std::chrono::seconds(10)), std::optional(1))
        << "a worker's failed write must end the program without waiting for more input";
}

// kestrone-companion.exe is the window now; the headless bridge is kestrone-bridge.exe.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramTest, ::testing::Values(KESTRONE_BRIDGE_PROGRAM),
                         [](const ::testing::TestParamInfo<const char*>&) { return "Bridge"; });

}  // namespace
}  // namespace kestrone
