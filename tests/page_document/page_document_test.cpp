#include "shell/page_document.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrone::shell {
namespace {

using nlohmann::json;

TEST(PageEventQueue, WakesTheWindowOncePerBatchAndKeepsEachThreadsOrder) {
    int wakes = 0;
    PageEventQueue queue([&wakes]() { ++wakes; });
    std::thread first([&queue]() {
        for (int i = 0; i < 100; ++i) queue.emit("a", i);
    });
    std::thread second([&queue]() {
        for (int i = 0; i < 100; ++i) queue.emit("b", i);
    });
    first.join();
    second.join();
    EXPECT_EQ(wakes, 1);
    const std::vector<QueuedEvent> batch = queue.take();
    ASSERT_EQ(batch.size(), 200u);
    int next_a = 0, next_b = 0;
    for (const QueuedEvent& event : batch)
        EXPECT_EQ(event.payload_json, std::to_string(event.name == "a" ? next_a++ : next_b++));
    queue.emit("a", 1);
    EXPECT_EQ(wakes, 2);
    queue.close();
    queue.emit("a", 2);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(queue.take().empty());
}

TEST(PageDocument, DeliversOnlyToItsOwnListeners) {
    const std::string page = "https://companion.example/";
    PageDocument document(page, false);
    PageEventQueue queue([]() {});
    std::vector<json> replies;
    std::function<void(bridge::CommandReply)> reply = [&replies](bridge::CommandReply r) {
        replies.push_back(r.value);
    };
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}},
                                             {"main", page}, "main", queue, reply));
    // A late listen of a document already left gets an id and nothing else.
    ASSERT_TRUE(document.run_event_operation("plugin:event|listen", {{"event", "swtor-log-lines"}},
                                             {"main", "https://companion.example/old"}, "main", queue,
                                             reply));
    ASSERT_EQ(replies.size(), 2u);
    const std::uint64_t own = replies[0].get<std::uint64_t>();
    EXPECT_NE(replies[1].get<std::uint64_t>(), own);
    EXPECT_EQ(document.delivery_items({{"swtor-log-lines", "[\"x\"]"}, {"swtor-new-session", "\"y\""}}),
              "[[[" + std::to_string(own) + "],\"swtor-log-lines\",[\"x\"]]]");
    EXPECT_EQ(document.delivery_items({{"swtor-new-session", "\"y\""}}), "");
    EXPECT_FALSE(document.run_event_operation("plugin:window|title", json::object(), {"main", page}, "main",
                                              queue, reply));
}

}  // namespace
}  // namespace kestrone::shell
