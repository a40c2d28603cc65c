#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

// A first-in, first-out queue with any number of sending ends and one
// receiving end. The receiver's timed wait tells a message, a time-out and a
// closed channel apart, and the channel reports itself closed only once every
// sending end is gone and everything sent before has been taken.
//
// A producer that must not outrun a stalled receiver bounds the queue
// (limit_queue), and one that reads from the system can let the receiver do
// the reading on its own thread (set_source).
namespace kestrone::channel {

struct TimedOut {};
struct Closed {};

template <typename T>
using Received = std::variant<T, TimedOut, Closed>;

// What a receiver waits on, instead of the queue alone, when the queue is
// empty: a producer that reads its messages from the system only when asked.
// The receiving thread then wakes straight from the system's own wait, which
// costs one wake-up per message where a producer thread of its own costs two.
class Source {
public:
    virtual ~Source() = default;
    // Waits at most `limit` for the system and sends through the channel what
    // it has. Called on the receiving thread, without the channel's lock.
    virtual void wait_and_send(std::chrono::milliseconds limit) = 0;
};

namespace detail {

template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;             // guarded by mutex
    int senders = 0;                 // guarded by mutex
    bool receiver_alive = true;      // guarded by mutex
    std::shared_ptr<Source> source;  // guarded by mutex
    // The bound, and the message that stands for those dropped past it.
    std::size_t limit = 0;                 // guarded by mutex; 0: none
    std::optional<T> lost;                 // guarded by mutex
    std::uint64_t sent = 0;                // guarded by mutex; messages queued so far
    std::uint64_t taken = 0;               // guarded by mutex; messages taken so far
    std::optional<std::uint64_t> lost_at;  // guarded by mutex; number of the last `lost` queued
};

}  // namespace detail

template <typename T>
class Receiver;

// A sending end; copies are further sending ends. Any thread.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            release();
            shared_ = other.shared_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone, and the message with it. Past the
    // queue's bound the message is dropped, and true returned: the receiver
    // hears of it through the bound's notice.
    bool send(T message) { return push<false>(std::move(message)); }

    // The same, except that a message equal to the last one still queued is
    // not queued again: one pending "this changed" says as much as a
    // thousand.
    bool send_coalesced(T message) { return push<true>(std::move(message)); }

    // Bounds the queue for every sending end: past `limit` queued messages,
    // each further one is dropped and `lost` is queued once in their place,
    // and not again until the receiver has taken it. So a receiver that fell
    // behind learns that it must look for itself what it missed, and the
    // queue's memory stays bounded whatever the rate of sends.
    void limit_queue(std::size_t limit, T lost) {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->limit = limit;
        shared_->lost.emplace(std::move(lost));
    }

    // From now on the receiver waits on `source` whenever its queue is empty;
    // every message must then come from the source's own sends, or from a
    // sender that wakes the source's wait itself. The receiver lets go of it
    // as it goes.
    void set_source(std::shared_ptr<Source> source) {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        if (shared_->receiver_alive) shared_->source = std::move(source);
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }

    template <bool coalesce>
    bool push(T message) {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            detail::Shared<T>& shared = *shared_;
            if (!shared.receiver_alive) return false;
            if constexpr (coalesce) {
                if (!shared.queue.empty() && shared.queue.back() == message) return true;
            }
            if (shared.limit != 0 && shared.queue.size() >= shared.limit) {
                const bool notice_pending = shared.lost_at && *shared.lost_at >= shared.taken;
                if (notice_pending) return true;
                shared.queue.push_back(*shared.lost);
                shared.lost_at = shared.sent++;
            } else {
                shared.queue.push_back(std::move(message));
                ++shared.sent;
            }
        }
        shared_->ready.notify_one();
        return true;
    }

    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void release() {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->ready.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// The one receiving end; move-only. One thread at a time.
template <typename T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits at most `limit` for the next message.
    Received<T> receive_for(std::chrono::milliseconds limit) {
        if (!shared_) return Closed{};  // moved from
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // A source is asked at least once, so that a wait of 0 still takes
        // what the system has by now.
        bool asked = false;
        for (;;) {
            std::shared_ptr<Source> source;
            {
                std::unique_lock lock(shared_->mutex);
                source = shared_->source;
                if (!source)
                    shared_->ready.wait_until(
                        lock, deadline, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
                if (!shared_->queue.empty()) {
                    T message = std::move(shared_->queue.front());
                    shared_->queue.pop_front();
                    ++shared_->taken;
                    return Received<T>(std::in_place_index<0>, std::move(message));
                }
                if (shared_->senders == 0) return Closed{};
                if (!source) return TimedOut{};
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && asked) return TimedOut{};
            source->wait_and_send(std::max(left, std::chrono::milliseconds(0)));
            asked = true;
        }
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void release() {
        if (!shared_) return;
        std::deque<T> untaken;
        std::shared_ptr<Source> source;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            // Messages nobody will take go now rather than with the last sender.
            untaken.swap(shared_->queue);
            // The source may hold a sender of this channel.
            source.swap(shared_->source);
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kestrone::channel
