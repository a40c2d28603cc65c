/*
 * Tests a page document's handling of its page's event listens, which queued events it hands out
 * and when it takes watch events, plus two parsers of relay input: request arguments given as JSON
 * or base64 bytes, and the head of a relay message. A listen goes through run_event_operation, and
 * its reply carries the listener's id. That id counts for delivery only after confirm_listener,
 * and delivery_items then renders queued events as JSON items that name the confirmed listeners.
 * takes_watch_events checks those listeners against a grant and a window label. The last test
 * connects a PageEventQueue whose deliver callback leaves every piece unanswered, so the page's
 * own emits pile up against their bound.
 */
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
    // Replies are kept in order, so replies[0] is the first listen's id, read as an unsigned
    // 64-bit number.
    std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
        replies.push_back(r.value);
    };
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}}, "main",
                                             queue, reply));
    // Only this first id is confirmed; the second listen below stays unconfirmed for the rest of
    // the test.
    document.confirm_listener(replies.at(0).get<std::uint64_t>());
    // A listener that no relay of this document confirms (its listen came
    // from a document already left, say) gets nothing.
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}}, "main",
                                             queue, reply));
    ASSERT_EQ(replies.size(), 2u);
    const std::uint64_t own = replies[0].get<std::uint64_t>();
    EXPECT_NE(replies[1].get<std::uint64_t>(), own);
    // Each item is [listener ids, event name, payload], with the payload text spliced in as given;
    // the session event has no confirmed listener and yields no item at all.
    EXPECT_EQ(document.delivery_items({{"swtor-log-lines", "[\"x\"]"}, {"swtor-new-session", "\"y\""}}),
              "[[[" + std::to_string(own) + "],\"swtor-log-lines\",[\"x\"]]]");
    // With nothing to hand out, the result is an empty string rather than an empty JSON array.
    EXPECT_EQ(document.delivery_items({{"swtor-new-session", "\"y\""}}), "");
    // A window command is not an event operation, so the call returns false.
    EXPECT_FALSE(document.run_event_operation("plugin:window|title", json::object(), "main", queue, reply));
}

TEST(PageDocument, ANewListenerGetsEventsOnlyOnceThePageHasItsHandler) {
    // The page learns a listener's id from the listen's reply; a piece that
    // overtook the reply would count as taken and reach no handler.
    const std::string page = "kestrone://localhost/index.html";  // covered by the built-in grant
    // With the page under this grant, the takes_watch_events answers below turn on the listener
    // state alone.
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
    // Before confirmation the listener does not count: the lines yield no item and the document
    // does not take watch events.
    EXPECT_EQ(document.delivery_items(lines), "");
    EXPECT_FALSE(document.takes_watch_events(grant, "main"));
    // An id the document never handed out is refused, and so is a second confirmation of the same
    // id, as the last check shows.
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
    // The rows show the rule: true only while a confirmed swtor-log-lines listener exists and no
    // listen for swtor-log-lines or swtor-new-session awaits confirmation. A pending listen for
    // any other event, such as companion-x, does not count, and unlistening a pending listen
    // clears it.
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
        // A fresh document, queue and list of listens for each row, so no listener carries over
        // between rows.
        PageDocument document(page, false);
        PageEventQueue queue;
        std::vector<std::pair<std::string, std::uint64_t>> listens;
        std::vector<json> replies;
        std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
            replies.push_back(r.value);
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.action);
            // An action splits at its first space into the verb and the event name or listen
            // index; every action in the table holds a space.
            const std::string verb = step.action.substr(0, step.action.find(' '));
            const std::string rest = step.action.substr(verb.size() + 1);
            if (verb == "listen") {
                ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", rest}}, "main",
                                                         queue, reply));
                // The reply's id is kept with its event name, so a later step can confirm or
                // unlisten listen n by its index.
                listens.emplace_back(rest, replies.back().get<std::uint64_t>());
            } else if (verb == "confirm") {
                EXPECT_TRUE(document.confirm_listener(listens.at(std::stoul(rest)).second));
            } else {
                const auto& [event, id] = listens.at(std::stoul(rest));
                // An unlisten names both the event and the eventId that the listen's reply gave.
                ASSERT_TRUE(document.run_event_operation(
                    "plugin:event|unlisten", {{"event", event}, {"eventId", id}}, "main", queue, reply));
            }
            EXPECT_EQ(document.takes_watch_events(grant, "main"), step.takes);
        }
    }
}

TEST(RequestArguments, TakeJsonOrBytesAndRefuseWhatIsNeither) {
    struct Case {
        // args is JSON text and bytes is base64 text; either may be absent.
        std::optional<std::string> args;
        std::optional<std::string> bytes;
        std::variant<json, bridge::BytesPayload, std::string> expected;  // the value, or the error
    };
    const std::string not_bytes = "the byte payload is not base64";
    // The error text that the oversized cases expect.
    const std::string too_large(request_too_large_text);
    bridge::BytesPayload at_the_cap(max_request_bytes);  // what the base64 below stands for
    // The base64 case pairs max_request_bytes / 3 * 4 'A' characters, which decode to
    // max_request_bytes / 3 * 3 zero bytes, with "AQ==", one byte of value 1. This vector matches
    // it only when that total equals max_request_bytes.
    at_the_cap.back() = 1;
    // Bytes travel as base64: a JSON array of numbers made a payload 41
    // times its size on its way.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, json::object()},
        {R"({"folder":"C:\\logs"})", std::nullopt, json{{"folder", "C:\\logs"}}},
        {R"({"folder":1})", "AAH/", bridge::BytesPayload{0, 1, 255}},
        {std::nullopt, "", bridge::BytesPayload{}},
        {std::nullopt, "AQ==", bridge::BytesPayload{1}},
        {std::nullopt, "AQ", bridge::BytesPayload{1}},
        {std::nullopt, "AQI=", bridge::BytesPayload{1, 2}},
        {std::nullopt, "[0,1,255]", not_bytes},
        {std::nullopt, "AQ=A", not_bytes},
        {std::nullopt, "A", not_bytes},
        {std::nullopt, "AQ I", not_bytes},
        // At the cap and just past it, refused before they are read.
        {std::string(max_request_bytes - 2, ' ') + "{}", std::nullopt, json::object()},
        {std::string(max_request_bytes - 1, ' ') + "{}", std::nullopt, too_large},
        {std::string(max_request_bytes + 1, '{'), std::nullopt, too_large},
        {std::nullopt, std::string(max_request_bytes / 3 * 4, 'A') + "AQ==", at_the_cap},
        {std::nullopt, std::string(max_request_base64, 'A'), too_large},
        {std::nullopt, std::string(max_request_base64 + 1, '!'), too_large},
    };
    // The table shows that no input gives an empty object and bytes win over args. Base64 padding
    // may be left off, but a stray '=', a lone character or a space is refused. Size is checked
    // first: too-long input that is valid whitespace, unbalanced braces or not base64 at all still
    // gets the size error, while exactly max_request_bytes of args passes.
    for (const Case& each : cases) {
        const auto arguments = request_arguments(each.args, each.bytes);
        // Each input is cut to 40 characters, with "-" for an absent one, so a failing
        // multi-megabyte case prints a short label.
        const std::string label =
            each.args.value_or("-").substr(0, 40) + " " + each.bytes.value_or("-").substr(0, 40);
        // An expected string is the error the call must give; any other expectation requires
        // success.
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
    // JSON cut short, with no bytes, is refused; its error text is not checked.
    EXPECT_FALSE(request_arguments(std::string("{"), std::nullopt).ok());
}

TEST(RelayMessageHead, ReadsUpToTheArgumentsAndNoFurther) {
    struct Case {
        std::string message;
        bool whole;  // else only the start of a longer message
        bool object;
        json kind, id, document;
        // Absent fields are expected as JSON null; cmd is set only for a string command.
        std::optional<std::string> cmd;
    };
    const std::string unread = "]]]] not JSON, and never read";
    const std::vector<Case> cases = {
        {R"({"id":4,"document":"d1","cmd":"get_swtor_log_folder","args":)" + unread, false, true, nullptr, 4,
         "d1", "get_swtor_log_folder"},
        {R"({"id":{"a":[1]},"cmd":"x","bytes":)" + unread, false, true, nullptr, json{{"a", {1}}}, nullptr,
         "x"},
        {R"({"kestrone":"taken","piece":3,"taken":true,"document":"d2"})", true, true, "taken", nullptr, "d2",
         std::nullopt},
        // A whole message is read past its arguments; the start of a longer
        // one is not.
        {R"({"args":"{}","cmd":"x","document":"d1","id":1})", true, true, nullptr, 1, "d1", "x"},
        {R"({"id":1,"args":"{}","cmd":"x"})", false, true, nullptr, 1, nullptr, std::nullopt},
        {R"({"id":1,"cmd":5})", true, true, nullptr, 1, nullptr, std::nullopt},
        // Cut short: a number that ends where the text ends may be cut too.
        {R"({"id":12)", false, true, nullptr, nullptr, nullptr, std::nullopt},
        {R"({"id":12,"cmd":"x)", false, true, nullptr, 12, nullptr, std::nullopt},
        {"[1,2]", true, false, nullptr, nullptr, nullptr, std::nullopt},
        {"", true, false, nullptr, nullptr, nullptr, std::nullopt},
        {R"({"id":1,"cmd":"x","deep":)" + std::string(100000, '['), false, true, nullptr, 1, nullptr, "x"},
    };
    for (const Case& each : cases) {
        // In the start of a message (whole false), reading stops at an "args" or "bytes" key, so
        // later fields stay null and the text after it is never parsed; a whole message is read
        // past them. With whole false, a number that ends the text is not taken and an
        // unterminated string is not read. A non-string cmd yields no cmd, and text that is not an
        // object, the empty string included, gives object false.
        const RelayMessageHead head = relay_message_head(each.message, each.whole);
        // The first 60 characters name a failing case, since some messages run past 100000
        // characters.
        const std::string label = each.message.substr(0, 60);
        EXPECT_EQ(head.object, each.object) << label;
        EXPECT_EQ(head.kind, each.kind) << label;
        EXPECT_EQ(head.id, each.id) << label;
        EXPECT_EQ(head.document, each.document) << label;
        EXPECT_EQ(head.cmd, each.cmd) << label;
    }
}

TEST(PageDocument, APagesEmitIsRefusedOnceItsOwnEventsHoldTheirBound) {
    const std::string page = "https://companion.example/";
    PageDocument document(page, false);
    // Unlike the first test's queue, this one is connected, so emits reach the deliver callback
    // below.
    auto queue = std::make_shared<PageEventQueue>();
    std::vector<std::vector<QueuedEvent>> pieces;
    std::vector<PageEventQueue::PieceInFlight> unanswered;  // a listener that takes its time
    // The first two callbacks do nothing; the third keeps each piece with its in-flight handle,
    // unanswered until the handles are answered further down.
    queue->connect([] {}, [](std::chrono::milliseconds) {},
                   [&](std::vector<QueuedEvent> piece, PageEventQueue::PieceInFlight in_flight) {
                       pieces.push_back(std::move(piece));
                       unanswered.push_back(std::move(in_flight));
                   });
    std::vector<bridge::CommandReply> replies;
    std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
        replies.push_back(std::move(r));
    };
    // A 1 MiB string; with its quotes and the event name, each emit is a little over 1 MiB.
    const json payload = std::string(1 << 20, 'x');
    for (int emit = 0; emit < 8; ++emit) {
        ASSERT_TRUE(document.run_event_operation(
            "plugin:event|emit", {{"event", "companion-big"}, {"payload", payload}}, "main", *queue, reply));
        // Draining after each emit hands it to the deliver callback, where it stays held as
        // unanswered.
        queue->drain();
    }
    ASSERT_EQ(replies.size(), 8u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // Four of a little over 1 MiB each would pass 4 MiB.
        const bool sent = i < 3;
        EXPECT_EQ(replies[i].ok, sent) << i;
        // A sent emit replies ok with null; a refused one replies not ok with
        // page_events_full_text as its value.
        EXPECT_EQ(replies[i].value, sent ? json(nullptr) : json(page_events_full_text)) << i;
    }
    // Once the listener has run them, the page may emit again.
    for (PageEventQueue::PieceInFlight& piece : unanswered) piece.answer(true);
    // With every held piece answered as taken, this emit_to of another 1 MiB payload to the main
    // window is accepted.
    ASSERT_TRUE(document.run_event_operation(
        "plugin:event|emit_to", {{"target", "main"}, {"event", "companion-big"}, {"payload", payload}},
        "main", *queue, reply));
    EXPECT_TRUE(replies.back().ok);
    queue->close();
}

}  // namespace
}  // namespace kestrone::page
