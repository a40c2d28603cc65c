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

std::vector<int> drain(Receiver<int>& receiver) {
    std::vector<int> taken;
    for (;;) {
        auto message = message_of(receiver.receive_for(1ms));
        if (!message) return taken;
        taken.push_back(*message);
    }
}

// -1 stands for the messages dropped past the bound.
TEST(Channel, ABoundedQueueDropsPastItsBoundAndSaysSoOnceUntilTaken) {
    auto [sender, receiver] = make_channel<int>();
    sender.limit_queue(3, -1);
    for (int message = 1; message <= 1000; ++message) ASSERT_TRUE(sender.send(message));
    EXPECT_EQ(drain(receiver), (std::vector<int>{1, 2, 3, -1}));

    // Once the notice is taken, the next overflow says so again; messages
    // sent while there is room come after the notice that precedes them.
    for (int message = 1; message <= 5; ++message) ASSERT_TRUE(sender.send(message));
    EXPECT_EQ(message_of(receiver.receive_for(1ms)), 1);
    EXPECT_EQ(message_of(receiver.receive_for(1ms)), 2);
    ASSERT_TRUE(sender.send(6));
    ASSERT_TRUE(sender.send(7));
    EXPECT_EQ(drain(receiver), (std::vector<int>{3, -1, 6}));
}

TEST(Channel, ACoalescedSendIsDroppedOnlyWhenTheLastQueuedIsTheSame) {
    auto [sender, receiver] = make_channel<int>();
    for (const int message : {1, 1, 1, 2, 1, 1}) ASSERT_TRUE(sender.send_coalesced(message));
    ASSERT_TRUE(sender.send(1));
    EXPECT_EQ(drain(receiver), (std::vector<int>{1, 2, 1, 1}));
    // What has been taken is not pending any more.
    ASSERT_TRUE(sender.send_coalesced(1));
    EXPECT_EQ(drain(receiver), (std::vector<int>{1}));
}

// A source that "reads from the system" on the receiving thread.
class CountingSource : public Source {
public:
    explicit CountingSource(Sender<int> sender) : sender_(std::move(sender)) {}
    void wait_and_send(std::chrono::milliseconds limit) override {
        limits.push_back(limit);
        if (pending > 0) sender_.send(pending--);
    }
    std::vector<std::chrono::milliseconds> limits;
    int pending = 2;

private:
    Sender<int> sender_;
};

TEST(Channel, AReceiverWaitsOnItsSourceOnItsOwnThreadAndClosesAsUsual) {
    auto [sender, receiver] = make_channel<int>();
    auto source = std::make_shared<CountingSource>(sender);
    sender.set_source(source);

    EXPECT_EQ(message_of(receiver.receive_for(50ms)), 2);
    // A wait of 0 still asks the source once.
    EXPECT_EQ(message_of(receiver.receive_for(0ms)), 1);
    EXPECT_TRUE(is_timed_out(receiver.receive_for(0ms)));
    ASSERT_FALSE(source->limits.empty());
    EXPECT_EQ(source->limits.front(), 50ms);
    for (const auto limit : source->limits) EXPECT_LE(limit, 50ms);

    { auto gone = std::move(sender); }
    std::weak_ptr<CountingSource> watch = source;
    source.reset();
    // The source still holds a sender: the channel closes with the receiver only.
    EXPECT_TRUE(is_timed_out(receiver.receive_for(1ms)));
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(watch.expired()) << "the receiver lets go of its source";
}

}  // namespace
}  // namespace kestrone::channel
