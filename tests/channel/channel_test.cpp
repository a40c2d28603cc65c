#include "channel/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrone::channel {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached by a working channel; it only stops a
// broken one from hanging the run.
constexpr auto patience = std::chrono::milliseconds(5s);

template <typename T>
std::optional<T> message_of(Received<T> received) {
    if (received.index() != 0) return std::nullopt;
    return std::get<0>(std::move(received));
}

template <typename T>
bool is_closed(const Received<T>& received) {
    return std::holds_alternative<Closed>(received);
}

template <typename T>
bool is_timed_out(const Received<T>& received) {
    return std::holds_alternative<TimedOut>(received);
}

TEST(Channel, TellsMessageTimeOutAndCloseApart) {
    auto [sender, receiver] = make_channel<int>();

    EXPECT_TRUE(is_timed_out(receiver.receive_for(1ms)));

    ASSERT_TRUE(sender.send(7));
    EXPECT_EQ(message_of(receiver.receive_for(patience)), 7);

    { auto gone = std::move(sender); }
    EXPECT_TRUE(is_closed(receiver.receive_for(patience)));
    // Closed stays closed.
    EXPECT_TRUE(is_closed(receiver.receive_for(1ms)));
}

TEST(Channel, ClosesOnlyOnceEverythingSentBeforeIsTaken) {
    auto [sender, receiver] = make_channel<std::string>();
    for (const char* text : {"first", "second", "third"}) ASSERT_TRUE(sender.send(text));
    { auto gone = std::move(sender); }

    EXPECT_EQ(message_of(receiver.receive_for(patience)), "first");
    EXPECT_EQ(message_of(receiver.receive_for(patience)), "second");
    EXPECT_EQ(message_of(receiver.receive_for(patience)), "third");
    EXPECT_TRUE(is_closed(receiver.receive_for(patience)));
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndUntakenMessagesAreFreed) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    std::weak_ptr<int> queued_watch = queued;
    ASSERT_TRUE(sender.send(std::move(queued)));

    { auto gone = std::move(receiver); }

    EXPECT_TRUE(queued_watch.expired()) << "a message nobody can take must not wait for the last sender";
    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> late_watch = late;
    EXPECT_FALSE(sender.send(std::move(late)));
    EXPECT_TRUE(late_watch.expired());
}

TEST(Channel, EveryCopyOfTheSenderKeepsTheChannelOpen) {
    auto [sender, receiver] = make_channel<int>();
    std::optional<Sender<int>> copy(sender);
    { auto gone = std::move(sender); }

    EXPECT_TRUE(is_timed_out(receiver.receive_for(1ms)));
    ASSERT_TRUE(copy->send(1));
    EXPECT_EQ(message_of(receiver.receive_for(patience)), 1);

    // Assigning another channel's sender over the last one lets this channel go.
    auto [other_sender, other_receiver] = make_channel<int>();
    *copy = other_sender;
    EXPECT_TRUE(is_closed(receiver.receive_for(patience)));

    { auto gone = std::move(other_sender); }
    ASSERT_TRUE(copy->send(2));
    EXPECT_EQ(message_of(other_receiver.receive_for(patience)), 2);
    copy.reset();
    EXPECT_TRUE(is_closed(other_receiver.receive_for(patience)));
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
    constexpr int producers = 4;
    constexpr int per_producer = 20000;
    auto [sender, receiver] = make_channel<std::pair<int, int>>();

    std::vector<std::jthread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([producer, own = sender]() mutable {
            for (int sequence = 0; sequence < per_producer; ++sequence) own.send({producer, sequence});
        });
    }
    { auto gone = std::move(sender); }

    // Taken while the producers still run, so sending and receiving overlap.
    std::vector<int> next(producers, 0);
    int taken = 0;
    for (;;) {
        auto received = receiver.receive_for(patience);
        if (is_closed(received)) break;
        auto message = message_of(std::move(received));
        ASSERT_TRUE(message) << "timed out after " << taken << " messages";
        auto [producer, sequence] = *message;
        ASSERT_EQ(sequence, next[static_cast<std::size_t>(producer)]) << "producer " << producer;
        ++next[static_cast<std::size_t>(producer)];
        ++taken;
    }
    EXPECT_EQ(taken, producers * per_producer);
}

}  // namespace
}  // namespace kestrone::channel
