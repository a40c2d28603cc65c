#include "stdio_bridge/stdio_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace kestrone::stdio_bridge {
namespace {

using nlohmann::json;
using testing::append_file;
using testing::TempFolder;
using testing::write_file;

std::vector<json> run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(run_stdio_bridge(in, out), 0);
    std::vector<json> lines;
    std::istringstream written(out.str());
    for (std::string line; std::getline(written, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(StdioBridge, AnswersEveryRequestByItsId) {
    const auto answers =
        run(R"({"id": 1, "cmd": "stop_swtor_log_watcher"})"
            "\n"
            "\n"
            R"({"id": "two", "cmd": "nope", "args": {}})"
            "\r\n"
            R"({"id": {"n": 3}, "cmd": "start_swtor_folder_watcher", "bytes": "AAEC"})"
            "\n"
            R"({"id": 4, "cmd": "start_swtor_folder_watcher", "args": {"folder": "/no/such/folder"}})"
            "\n");
    EXPECT_THAT(
        answers,
        ::testing::ElementsAre(
            json{{"id", 1}, {"ok", nullptr}}, json{{"id", "two"}, {"err", "Command nope not found"}},
            json{{"id", {{"n", 3}}},
                 {"err",
                  "invalid args `folder` for command `start_swtor_folder_watcher`: command "
                  "start_swtor_folder_watcher expected a value for key folder but the IPC call used a bytes "
                  "payload"}},
            json{{"id", 4}, {"err", "Folder not found: /no/such/folder"}}));
}

TEST(StdioBridge, ALineThatIsNoRequestIsAnsweredAndTheBridgeGoesOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "request is not JSON: parse error at byte 2"},
        {"[1, 2]", "request must be a JSON object"},
        {R"({"cmd": "stop_swtor_log_watcher"})", "request has no \"id\""},
        {R"({"id": 7})", "request needs \"cmd\", the command name as a string"},
        {R"({"id": 7, "cmd": 5})", "request needs \"cmd\", the command name as a string"},
        {R"({"id": 7, "cmd": "x", "args": {}, "bytes": ""})",
         "request has both \"args\" and \"bytes\"; send one"},
        {R"({"id": 7, "cmd": "x", "bytes": 5})", "\"bytes\" must be a base64 string"},
        {R"({"id": 7, "cmd": "x", "bytes": "a*=="})", "\"bytes\" is not valid base64"},
        {"{\"id\": 7, \"cmd\": \"\xFF\"}", "request is not JSON: parse error at byte 19"},
    };
    for (const auto& [line, message] : cases) {
        const auto answers = run(line + "\n" + R"({"id": 8, "cmd": "stop_swtor_log_watcher"})" + "\n");
        ASSERT_EQ(answers.size(), 2u) << line;
        EXPECT_EQ(answers[0]["err"], message) << line;
        EXPECT_EQ(answers[1], (json{{"id", 8}, {"ok", nullptr}}));
    }
}

// The real kestrone-bridge program, with pipes for its standard input and output.
class BridgeProcess {
public:
    void send(const json& request) { ASSERT_TRUE(process_.write(request.dump() + "\n")); }

    // The next line the program writes, or null when none comes in time.
    json next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                // Output goes as bytes: no CR may have been slipped in before the LF.
                EXPECT_FALSE(pending_.substr(0, end).ends_with('\r'));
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

    // Closes its input and returns its exit status.
    int finish() { return process_.finish(); }

private:
    testing::ChildProcess process_{KESTRONE_BRIDGE_PROGRAM};
    std::string pending_;
};

TEST(KestroneBridgeProgram, FollowsAFolderFromStartToStop) {
    TempFolder folder;
    const auto log = folder / "combat_2026-12-15_20_00_00_000000.txt";
    write_file(log, "[20:00:00.000] before the watch\r\n");
    BridgeProcess bridge;

    bridge.send({{"id", 1},
                 {"cmd", "start_swtor_folder_watcher"},
                 {"args", {{"folder", testing::text_of(folder.path())}}}});
    EXPECT_EQ(bridge.next(), (json{{"id", 1}, {"ok", "combat_2026-12-15_20_00_00_000000.txt"}}));

    append_file(log,
                "[20:00:01.000] Sh\xE0'd\xF8w hits\r\n[20:00:01.100] Fl\xC3\xBC"
                "chtiger \xE2\x82\xAC\r\n");
    EXPECT_EQ(bridge.next_lines(2), (json{"[20:00:01.000] Sh\xC3\xA0'd\xC3\xB8w hits",
                                          "[20:00:01.100] Fl\xC3\xBC"
                                          "chtiger \xE2\x82\xAC"}));

    write_file(folder / "combat_2026-12-15_21_00_00_000000.txt", "[21:00:00.000] new session\r\n");
    EXPECT_EQ(bridge.next(),
              (json{{"event", "swtor-new-session"}, {"payload", "combat_2026-12-15_21_00_00_000000.txt"}}));
    EXPECT_EQ(bridge.next(),
              (json{{"event", "swtor-log-lines"}, {"payload", {"[21:00:00.000] new session"}}}));

    bridge.send({{"id", 2}, {"cmd", "stop_swtor_log_watcher"}});
    EXPECT_EQ(bridge.next(), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.next(), nullptr) << "nothing may follow the end of input";
}

}  // namespace
}  // namespace kestrone::stdio_bridge
