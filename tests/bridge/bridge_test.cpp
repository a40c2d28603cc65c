#include <gtest/gtest.h>

#include <optional>

#include "bridge/command_bridge.h"
#include "bridge/page_request.h"
#include "support/test_support.h"
#include "watch_control/watch_control.h"
#include "watch_state/watch_state.h"

namespace kestrone::bridge {
namespace {

using nlohmann::json;
using testing::RecordingSink;
using testing::TempFolder;
using testing::write_file;

// Calls the command as the host does and returns whatever the page would get.
CommandReply call(std::string name, std::variant<json, BytesPayload> args = json::object()) {
    std::optional<CommandReply> reply;
    int replies = 0;
    answer_page_request({std::move(name), std::move(args),
                         [&](CommandReply r) {
                             ++replies;
                             reply = std::move(r);
                         },
                         std::make_shared<RecordingSink>()});
    EXPECT_EQ(replies, 1);
    return reply.value_or(CommandReply::failure("no reply"));
}

class BridgeTest : public ::testing::Test {
protected:
    // The locator looks in the home folder; give it one the test controls.
    void SetUp() override {
        testing::set_environment("HOME", testing::text_of(home.path()));
        testing::unset_environment("XDG_CONFIG_HOME");
        testing::unset_environment("XDG_DATA_HOME");
        testing::unset_environment("WINEPREFIX");
    }
    void TearDown() override { watch_control::stop_swtor_log_watcher(); }

    TempFolder home;
    TempFolder logs;
};

TEST_F(BridgeTest, NamesMatchExactly) {
    for (const char* name : {"GET_SWTOR_LOG_FOLDER", "get_swtor_log_folder ", " get_swtor_log_folder",
                             "get_swtor_log_folde", "get_swtor_log_folderx", "", "plugin:event|listen",
                             "stop_swtor_log_watcheR", "start_swtor_folder_watche"}) {
        CommandReply reply = call(name);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.value, std::string("Command ") + name + " not found");
    }
    EXPECT_FALSE(
        dispatch_command({"Get_swtor_log_folder", json::object(), [](CommandReply) { FAIL(); }, nullptr}));
}

TEST_F(BridgeTest, LogFolderIgnoresItsArguments) {
    EXPECT_EQ(call("get_swtor_log_folder").value, nullptr);
    const auto folder = home / "Documents" / "Star Wars - The Old Republic" / "CombatLogs";
    std::filesystem::create_directories(folder);
    for (const auto& args : std::vector<std::variant<json, BytesPayload>>{
             json::object(), json::array({1, 2}), json("x"), json(nullptr), json{{"folder", 5}},
             BytesPayload{1, 2}}) {
        CommandReply reply = call("get_swtor_log_folder", args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, testing::text_of(folder));
    }
}

TEST_F(BridgeTest, StartRejectsBadArgumentsWithoutTouchingTheWatch) {
    ASSERT_TRUE(call("start_swtor_folder_watcher", json{{"folder", testing::text_of(logs.path())}}).ok);
    const std::string prefix = "invalid args `folder` for command `start_swtor_folder_watcher`: ";
    const std::string missing = prefix + "command start_swtor_folder_watcher missing required key folder";
    const std::pair<std::variant<json, BytesPayload>, std::string> cases[] = {
        {BytesPayload{'x'}, prefix +
                                "command start_swtor_folder_watcher expected a value for key folder but the "
                                "IPC call used a bytes payload"},
        {json::object(), missing},
        {json{{"Folder", "x"}}, missing},
        {json::array({"folder"}), missing},
        {json("folder"), missing},
        {json(5), missing},
        {json(nullptr), missing},
        {json{{"folder", nullptr}}, prefix + "invalid type: null, expected a string"},
        {json{{"folder", true}}, prefix + "invalid type: boolean `true`, expected a string"},
        {json{{"folder", false}}, prefix + "invalid type: boolean `false`, expected a string"},
        {json{{"folder", 5}}, prefix + "invalid type: integer `5`, expected a string"},
        {json{{"folder", -12}}, prefix + "invalid type: integer `-12`, expected a string"},
        {json::parse(R"({"folder": 18446744073709551615})"),
         prefix + "invalid type: integer `18446744073709551615`, expected a string"},
        {json::parse(R"({"folder": 1.5})"), prefix + "invalid type: floating point `1.5`, expected a string"},
        {json::parse(R"({"folder": 5.0})"), prefix + "invalid type: floating point `5.0`, expected a string"},
        {json{{"folder", json::array()}}, prefix + "invalid type: sequence, expected a string"},
        {json{{"folder", json::object()}}, prefix + "invalid type: map, expected a string"},
    };
    for (const auto& [args, message] : cases) {
        CommandReply reply = call("start_swtor_folder_watcher", args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, message);
        EXPECT_FALSE(watch_state::process_watch_state().stop_flag.is_set());
        EXPECT_FALSE(watch_state::process_watch_state().active_watcher.empty());
    }
}

TEST(DescribeJsonValue, FloatsAreShortestRoundTripWithoutExponent) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.1", "floating point `0.1`"},
        {"-0.0", "floating point `-0.0`"},
        {"1e21", "floating point `1000000000000000000000.0`"},
        {"2.5e-7", "floating point `0.00000025`"},
        {"18446744073709551616", "floating point `18446744073709551616.0`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"123456789.125", "floating point `123456789.125`"},
    };
    for (const auto& [number, description] : cases)
        EXPECT_EQ(describe_json_value(json::parse(number)), description);
}

TEST_F(BridgeTest, StartTakesTheFolderAndIgnoresOtherKeys) {
    write_file(logs / "combat_\xC3\xA4 \\ x.txt", "");
    CommandReply reply = call("start_swtor_folder_watcher",
                              json{{"folder", testing::text_of(logs.path())}, {"app", 1}, {"other", true}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(json::parse(reply.value.dump()), "combat_\xC3\xA4 \\ x.txt");
    EXPECT_FALSE(watch_state::process_watch_state().active_watcher.empty());

    CommandReply missing = call("start_swtor_folder_watcher", json{{"folder", "/no/such/folder"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Folder not found: /no/such/folder");
}

TEST_F(BridgeTest, AFolderTextWithANulInsideNamesNoFolder) {
    // The system would read it only up to the NUL, which names an existing folder.
    const std::string text = testing::text_of(logs.path()) + std::string("\0/elsewhere", 11);
    CommandReply reply = call("start_swtor_folder_watcher", json{{"folder", text}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Folder not found: " + text);
    EXPECT_TRUE(watch_state::process_watch_state().active_watcher.empty());
}

TEST_F(BridgeTest, StopAnswersNullEvenWhenNothingIsWatched) {
    EXPECT_EQ(call("stop_swtor_log_watcher", json::array()).value, nullptr);
    EXPECT_TRUE(call("stop_swtor_log_watcher").ok);
    EXPECT_TRUE(watch_state::process_watch_state().stop_flag.is_set());
}

// A host with a window: its chooser opens, or is open already, and is
// answered when the test says.
class ChooserHost final : public ShellOperations {
public:
    bool run(std::string_view, const json&, const access_policy::RequestSource&,
             std::function<void(CommandReply)>&) override {
        return false;
    }
    ChooserOpening pick_folder(const std::optional<std::filesystem::path>& start_folder,
                               std::string_view title, std::function<void(FolderChoice)> chosen) override {
        if (waiting) return ChooserOpening::already_open;
        started_in = start_folder;
        titled = title;
        waiting = std::move(chosen);
        return ChooserOpening::opened;
    }
    void answer(FolderChoice choice) { std::exchange(waiting, nullptr)(std::move(choice)); }

    std::optional<std::filesystem::path> started_in;
    std::string titled;
    std::function<void(FolderChoice)> waiting;
};

// Calls the command as the host does; the replies so far, which the chooser
// may add to later.
std::shared_ptr<std::vector<CommandReply>> pick(ShellOperations* host,
                                                std::variant<json, BytesPayload> args = json::object()) {
    auto replies = std::make_shared<std::vector<CommandReply>>();
    answer_page_request({"pick_swtor_log_folder", std::move(args),
                         [replies](CommandReply reply) { replies->push_back(std::move(reply)); },
                         std::make_shared<RecordingSink>(), host});
    return replies;
}

TEST_F(BridgeTest, TheChooserStartsInTheGameFolderElseInDocuments) {
    ChooserHost host;
    const auto documents = home / "Documents";
    const auto game_folder = documents / "Star Wars - The Old Republic" / "CombatLogs";
    // Neither yet, then Documents, then the game's folder in it.
    for (const std::optional<std::filesystem::path>& expected :
         {std::optional<std::filesystem::path>(), std::optional(documents), std::optional(game_folder)}) {
        if (expected) std::filesystem::create_directories(*expected);
        const auto replies = pick(&host, BytesPayload{1, 2});
        EXPECT_EQ(host.started_in, expected);
        EXPECT_EQ(host.titled, chooser_title);
        EXPECT_TRUE(replies->empty());
        host.answer(FolderChoice::success(std::nullopt));
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_TRUE(replies->front().ok);
        EXPECT_EQ(replies->front().value, nullptr);
    }
}

TEST_F(BridgeTest, TheChoiceIsAnsweredWhenTheChooserCloses) {
    ChooserHost host;
    const std::pair<FolderChoice, CommandReply> cases[] = {
        {FolderChoice::success(std::filesystem::path("/home/u/Logs \\ \xC3\xA4")),
         CommandReply::success("/home/u/Logs \\ \xC3\xA4")},
        // Bytes that are no UTF-8, as every path the page gets.
        {FolderChoice::success(std::filesystem::path("/home/u/\xFF")),
         CommandReply::success("/home/u/\xEF\xBF\xBD")},
        {FolderChoice::success(std::nullopt), CommandReply::success(nullptr)},
        {FolderChoice::failure("the chooser broke"), CommandReply::failure("the chooser broke")},
    };
    for (const auto& [choice, expected] : cases) {
        const auto replies = pick(&host, json{{"folder", "/ignored"}});
        // One chooser at a time; the first call still waits for its own.
        const auto again = pick(&host);
        ASSERT_EQ(again->size(), 1u);
        EXPECT_FALSE(again->front().ok);
        EXPECT_EQ(again->front().value, "the folder chooser is already open");
        EXPECT_TRUE(replies->empty());
        host.answer(choice);
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_EQ(replies->front().ok, expected.ok);
        EXPECT_EQ(replies->front().value, expected.value);
    }
}

TEST_F(BridgeTest, AHostWithoutAWindowHasNoChooser) {
    class NoWindow final : public ShellOperations {
        bool run(std::string_view, const json&, const access_policy::RequestSource&,
                 std::function<void(CommandReply)>&) override {
            return false;
        }
    } no_window;
    for (ShellOperations* host :
         {static_cast<ShellOperations*>(&no_window), static_cast<ShellOperations*>(nullptr)}) {
        const auto replies = pick(host);
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_FALSE(replies->front().ok);
        EXPECT_EQ(replies->front().value, "pick_swtor_log_folder needs the program's window");
    }
}

}  // namespace
}  // namespace kestrone::bridge
