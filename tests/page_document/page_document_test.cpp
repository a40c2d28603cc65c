#include "page/page_document.h"

#include <gtest/gtest.h>

namespace kestrone::page {
namespace {

using nlohmann::json;

TEST(PageDocument, DeliversOnlyToItsOwnListeners) {
    const std::string page = "https://companion.example/";
    PageDocument document(page, false);
    PageEventQueue queue;  // never connected: what is emitted is dropped
    std::vector<json> replies;
    std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
        replies.push_back(r.value);
    };
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}}, "main",
                                             queue, reply));
    document.confirm_listener(replies.at(0).get<std::uint64_t>());
    // A listener that no relay of this document confirms (its listen came
    // from a document already left, say) gets nothing.
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}}, "main",
                                             queue, reply));
    ASSERT_EQ(replies.size(), 2u);
    const std::uint64_t own = replies[0].get<std::uint64_t>();
    EXPECT_NE(replies[1].get<std::uint64_t>(), own);
    EXPECT_EQ(document.delivery_items({{"swtor-log-lines", "[\"x\"]"}, {"swtor-new-session", "\"y\""}}),
              "[[[" + std::to_string(own) + "],\"swtor-log-lines\",[\"x\"]]]");
    EXPECT_EQ(document.delivery_items({{"swtor-new-session", "\"y\""}}), "");
    EXPECT_FALSE(document.run_event_operation("plugin:window|title", json::object(), "main", queue, reply));
}

TEST(PageDocument, ANewListenerGetsEventsOnlyOnceThePageHasItsHandler) {
    // The page learns a listener's id from the listen's reply; a piece that
    // overtook the reply would count as taken and reach no handler.
    const std::string page = "kestrone://localhost/index.html";  // covered by the built-in grant
    const access_policy::Grant grant = access_policy::Grant::built_in().value();
    PageDocument document(page, false);
    PageEventQueue queue;
    std::vector<json> replies;
    std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
        replies.push_back(r.value);
    };
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}}, "main",
                                             queue, reply));
    const std::uint64_t id = replies.at(0).get<std::uint64_t>();
    const std::vector<QueuedEvent> lines = {{"swtor-log-lines", "[\"x\"]"}};
    EXPECT_EQ(document.delivery_items(lines), "");
    EXPECT_FALSE(document.takes_watch_events(grant, "main"));
    EXPECT_FALSE(document.confirm_listener(id + 1));
    EXPECT_TRUE(document.confirm_listener(id));
    EXPECT_EQ(document.delivery_items(lines), "[[[" + std::to_string(id) + "],\"swtor-log-lines\",[\"x\"]]]");
    EXPECT_TRUE(document.takes_watch_events(grant, "main"));
    EXPECT_FALSE(document.confirm_listener(id));
}

TEST(PageDocument, TakesNoWatchEventWhileAListenForOneIsOnItsWay) {
    // A new session handed to a document that hears only lines counts as
    // taken: a page that listens for sessions right after its lines must
    // have that listen heard first. The relay confirms a listener only after
    // the page's next listen is on its way, so the program sees each step
    // in the order of a row.
    const std::string page = "kestrone://localhost/index.html";
    const access_policy::Grant grant = access_policy::Grant::built_in().value();
    struct Step {
        std::string action;  // "listen <event>", "confirm <n>", "unlisten <n>": n counts the listens from 0
        bool takes;          // takes_watch_events afterwards
    };
    const std::string lines = "swtor-log-lines";
    const std::string session = "swtor-new-session";
    const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
        {"lines, then sessions in the next await",
         {{"listen " + lines, false},
          {"listen " + session, false},
          {"confirm 0", false},
          {"confirm 1", true}}},
        {"sessions, then lines",
         {{"listen " + session, false},
          {"listen " + lines, false},
          {"confirm 0", false},
          {"confirm 1", true}}},
        {"both, confirmed the other way round",
         {{"listen " + lines, false},
          {"listen " + session, false},
          {"confirm 1", false},
          {"confirm 0", true}}},
        {"lines only", {{"listen " + lines, false}, {"confirm 0", true}}},
        {"sessions only", {{"listen " + session, false}, {"confirm 0", false}}},
        {"a session listen ended before its confirmation",
         {{"listen " + lines, false},
          {"listen " + session, false},
          {"confirm 0", false},
          {"unlisten 1", true}}},
        {"a second lines listener on its way",
         {{"listen " + lines, false}, {"confirm 0", true}, {"listen " + lines, false}, {"confirm 1", true}}},
        {"the page's own event on its way holds nothing",
         {{"listen " + lines, false}, {"confirm 0", true}, {"listen companion-x", true}}},
        {"the lines listener ended",
         {{"listen " + lines, false}, {"confirm 0", true}, {"unlisten 0", false}}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        PageDocument document(page, false);
        PageEventQueue queue;
        std::vector<std::pair<std::string, std::uint64_t>> listens;
        std::vector<json> replies;
        std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
            replies.push_back(r.value);
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.action);
            const std::string verb = step.action.substr(0, step.action.find(' '));
            const std::string rest = step.action.substr(verb.size() + 1);
            if (verb == "listen") {
                ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", rest}}, "main",
                                                         queue, reply));
                listens.emplace_back(rest, replies.back().get<std::uint64_t>());
            } else if (verb == "confirm") {
                EXPECT_TRUE(document.confirm_listener(listens.at(std::stoul(rest)).second));
            } else {
                const auto& [event, id] = listens.at(std::stoul(rest));
                ASSERT_TRUE(document.run_event_operation(
                    "plugin:event|unlisten", {{"event", event}, {"eventId", id}}, "main", queue, reply));
            }
            EXPECT_EQ(document.takes_watch_events(grant, "main"), step.takes);
        }
    }
}

TEST(RequestArguments, TakeJsonOrBytesAndRefuseWhatIsNeither) {
    struct Case {
        std::optional<std::string> args;
        std::optional<std::string> bytes;
        std::variant<json, bridge::BytesPayload, std::string> expected;  // the value, or the error
    };
    const std::string not_bytes = "the byte payload is not an array of bytes";
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, json::object()},
        {R"({"folder":"C:\\logs"})", std::nullopt, json{{"folder", "C:\\logs"}}},
        {R"({"folder":1})", "[0,1,255]", bridge::BytesPayload{0, 1, 255}},
        {std::nullopt, "[256]", not_bytes},
        {std::nullopt, "[-1]", not_bytes},
        {std::nullopt, "[1.5]", not_bytes},
        // 2^32 + 1 is no byte, although its low 32 bits are a 1.
        {std::nullopt, "[4294967297]", not_bytes},
        {std::nullopt, R"({"0":1})", not_bytes},
    };
    for (const Case& each : cases) {
        const auto arguments = request_arguments(each.args, each.bytes);
        const std::string label = each.args.value_or("-") + " " + each.bytes.value_or("-");
        if (const auto* error = std::get_if<std::string>(&each.expected)) {
            ASSERT_FALSE(arguments.ok()) << label;
            EXPECT_EQ(arguments.error(), *error) << label;
            continue;
        }
        ASSERT_TRUE(arguments.ok()) << label << ": " << arguments.error();
        if (const auto* value = std::get_if<json>(&each.expected))
            EXPECT_EQ(std::get<json>(arguments.value()), *value) << label;
        else
            EXPECT_EQ(std::get<bridge::BytesPayload>(arguments.value()),
                      std::get<bridge::BytesPayload>(each.expected))
                << label;
    }
    EXPECT_FALSE(request_arguments(std::string("{"), std::nullopt).ok());
}

}  // namespace
}  // namespace kestrone::page
