#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

// An unbounded first-in, first-out queue with any number of sending ends and
// one receiving end. The receiver's timed wait tells a message, a time-out and
// a closed channel apart, and the channel reports itself closed only once every
// sending end is gone and everything sent before has been taken.
namespace kestrone::channel {

struct TimedOut {};
struct Closed {};

template <typename T>
using Received = std::variant<T, TimedOut, Closed>;

namespace detail {

template <typename T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;         // guarded by mutex
    int senders = 0;             // guarded by mutex
    bool receiver_alive = true;  // guarded by mutex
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

    // False when the receiver is gone, and the message with it.
    bool send(T message) {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(message));
        }
        shared_->ready.notify_one();
        return true;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }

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
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait_for(lock, limit,
                                [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        if (!shared_->queue.empty()) {
            T message = std::move(shared_->queue.front());
            shared_->queue.pop_front();
            return Received<T>(std::in_place_index<0>, std::move(message));
        }
        if (shared_->senders == 0) return Closed{};
        return TimedOut{};
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void release() {
        if (!shared_) return;
        std::deque<T> untaken;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            // Messages nobody will take go now rather than with the last sender.
            untaken.swap(shared_->queue);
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
