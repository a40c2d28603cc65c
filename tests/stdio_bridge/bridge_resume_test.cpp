// kestrone-bridge started from where the page got to: killed, started again
// from the last position it handed out, and the lines written meanwhile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrone {
namespace {

using nlohmann::json;
using testing::append_file;
using testing::TempFolder;
using testing::write_file;

// Two logs whose names differ only by hour. The resume test expects the second start to report
// log_b, so the later name counts as the newer session.
constexpr const char* log_a = "combat_2026-12-18_20_00_00_000000.txt";
constexpr const char* log_b = "combat_2026-12-18_21_00_00_000000.txt";

// One run of the program, and what a page would keep of it.
class Bridge {
public:
    Bridge() : process_(KESTRONE_BRIDGE_PROGRAM) {}

    // Sends one request with a fresh id and returns the first line that carries an id. Events that
    // arrive before that line are kept, so heard() still counts them later. Returns null when
    // nothing arrives within five seconds.
    json call(const std::string& cmd, json args) {
        process_.write(json{{"id", ++last_id_}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n");
        for (;;) {
            json line = next();
            if (line.is_null() || line.contains("id")) return line;
            keep(line);
        }
    }

    // Reads events until `count` lines and sessions have come, or none comes in time.
    const std::vector<std::string>& heard(std::size_t count) {
        // Stops early with fewer than count entries once five seconds pass with no line, so the
        // caller's EXPECT_EQ shows what is missing.
        while (heard_.size() < count) {
            json line = next();
            if (line.is_null()) break;
            keep(line);
        }
        return heard_;
    }
    const std::string& position() const { return position_; }

private:
    void keep(const json& event) {
        if (event.value("event", "") == "swtor-new-session")
            heard_.push_back("session " + event["payload"].get<std::string>());
        if (event.value("event", "") == "swtor-log-lines") {
            EXPECT_TRUE(event["log"].is_string()) << event;
            for (const auto& line : event["payload"]) heard_.push_back(line.get<std::string>());
        }
        // Each kept event that carries a position replaces the stored one, so position() is where
        // the latest event left the page.
        if (event.contains("position")) position_ = event["position"].get<std::string>();
    }

    // Parses one newline-ended JSON line and reads more output only when no whole line is
    // buffered. A partial line stays in pending_ across calls.
    json next() {
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                json line = json::parse(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                return line;
            }
            // An empty optional means nothing arrived within five seconds, and that ends the wait
            // as a null line.
            const std::optional<std::string> bytes = process_.read_some(std::chrono::seconds(5));
            if (!bytes) return nullptr;
            pending_ += *bytes;
        }
    }

    testing::ChildProcess process_;
    std::string pending_;
    int last_id_ = 0;
    std::vector<std::string> heard_;
    std::string position_;
};

class BridgeResume : public ::testing::Test {
protected:
    // A discarded json stands for "send no from". Any other value, null included, is sent as the
    // from argument.
    json start(Bridge& bridge, json from) {
        json args{{"folder", testing::text_of(folder.path())}};
        if (!from.is_discarded()) args["from"] = std::move(from);
        return bridge.call("start_swtor_folder_watcher", std::move(args));
    }
    std::string numbered(int first, int last) {
        std::string lines;
        for (int n = first; n <= last; ++n) lines += "[20:00:00.000] line " + std::to_string(n) + "\r\n";
        return lines;
    }
    static std::vector<std::string> expected(int first, int last) {
        std::vector<std::string> lines;
        for (int n = first; n <= last; ++n) lines.push_back("[20:00:00.000] line " + std::to_string(n));
        return lines;
    }

    TempFolder folder;
};

TEST_F(BridgeResume, FromAPositionAcrossAKillEveryLineWrittenMeanwhileArrivesOnce) {
    write_file(folder / log_a, numbered(1, 3));
    std::string position;
    {
        Bridge first;
        EXPECT_EQ(start(first, "start"), (json{{"id", 1}, {"ok", log_a}}));
        EXPECT_EQ(first.heard(3), expected(1, 3)) << "the fight before the program started";
        append_file(folder / log_a, numbered(4, 5) + "[20:00:00.000] line 6 half wri");
        EXPECT_EQ(first.heard(5), expected(1, 5));
        // Taken while the first run is still alive, so it is the last position that run handed
        // out.
        position = first.position();
    }  // killed, as a crash ends it
    append_file(folder / log_a, "tten\r\n" + numbered(7, 8));
    // A newer log appears while no bridge runs. The second start must name it as the followed log,
    // yet still finish log_a from the saved position first.
    write_file(folder / log_b, "[21:00:00.000] b's first\r\n");

    Bridge second;
    EXPECT_EQ(start(second, position), (json{{"id", 1}, {"ok", log_b}}));
    std::vector<std::string> after = {"[20:00:00.000] line 6 half written"};
    for (const std::string& line : expected(7, 8)) after.push_back(line);
    after.push_back(std::string("session ") + log_b);
    after.push_back("[21:00:00.000] b's first");
    EXPECT_EQ(second.heard(after.size()), after);
}

TEST_F(BridgeResume, FromTheEndPassesOverWhatIsThere) {
    write_file(folder / log_a, numbered(1, 3));
    Bridge bridge;
    EXPECT_EQ(start(bridge, "end"), (json{{"id", 1}, {"ok", log_a}}));
    append_file(folder / log_a, numbered(4, 4));
    EXPECT_EQ(bridge.heard(1), expected(4, 4));
}

TEST_F(BridgeResume, AFromOfAnotherTypeIsRefusedBeforeTheCommandRuns) {
    write_file(folder / log_a, "");
    Bridge bridge;
    // A first start without from, so a watch is running before the refused starts.
    ASSERT_EQ(start(bridge, json::value_t::discarded), (json{{"id", 1}, {"ok", log_a}}));
    const std::string prefix = "invalid args `from` for command `start_swtor_folder_watcher`: invalid type: ";
    int id = 1;
    for (const auto& [from, described] :
         std::vector<std::pair<json, std::string>>{{5, "integer `5`"},
                                                   {true, "boolean `true`"},
                                                   {1.5, "floating point `1.5`"},
                                                   {json::array(), "sequence"},
                                                   {json::object(), "map"}}) {
        // Each wrongly typed from is answered under its own id, with the type named as the
        // expected text shows.
        EXPECT_EQ(start(bridge, from),
                  (json{{"id", ++id}, {"err", prefix + described + ", expected a string"}}));
    }
    append_file(folder / log_a, numbered(1, 1));
    // The earlier watch on log_a must still deliver, so a refusal for the type of from ends
    // nothing.
    EXPECT_EQ(bridge.heard(1), expected(1, 1)) << "the running watch is left alone";
}

TEST_F(BridgeResume, ArgumentErrorsComeFirstThenTheFolderThenThePosition) {
    write_file(folder / log_a, numbered(1, 1));
    Bridge bridge;
    const std::string missing = testing::text_of(folder / "missing");
    // folder is checked for type before from, so with both wrong only folder is reported.
    EXPECT_EQ(bridge.call("start_swtor_folder_watcher", {{"folder", 5}, {"from", 5}})["err"],
              "invalid args `folder` for command `start_swtor_folder_watcher`: invalid type: integer `5`, "
              "expected a "
              "string");
    // With folder well typed, the type of from is judged before the folder is looked up, even
    // though this folder is missing.
    EXPECT_EQ(
        bridge.call("start_swtor_folder_watcher", {{"folder", missing}, {"from", 5}})["err"],
        "invalid args `from` for command `start_swtor_folder_watcher`: invalid type: integer `5`, expected a "
        "string");
    // With both arguments well typed, the missing folder is reported before the bad position.
    EXPECT_EQ(
        bridge.call("start_swtor_folder_watcher", {{"folder", missing}, {"from", "no position"}})["err"],
        "Folder not found: " + missing);
    ASSERT_EQ(start(bridge, "start")["ok"], log_a);
    EXPECT_EQ(bridge.heard(1), expected(1, 1));
    // An unreadable position is refused only once the folder has been found.
    EXPECT_EQ(start(bridge, "no position")["err"], "Position: not a position of this program");
    append_file(folder / log_a, numbered(2, 2));
    EXPECT_EQ(bridge.heard(2), expected(1, 1)) << "a refused start has ended the watch before it";
}

}  // namespace
}  // namespace kestrone
