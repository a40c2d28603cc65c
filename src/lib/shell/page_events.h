#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/events.h"

// Carries events from any thread to the window's thread, whatever web engine
// the window drives. An emitter only serialises its payload and appends it
// under a short lock; the window's thread hands the queue to the page in
// pieces of a bounded size, one batch per piece, so each thread's events keep
// their order and a burst costs one hand-over per piece, not one per event.
//
// The queue is bounded: while more than `held_bytes_bound` of event text is
// queued or on its way to the page, an emitter on any other thread waits
// until the page has taken enough. A log that is read faster than the page
// takes its lines then waits before its next read instead of filling memory.
// The wait ends at once when the window closes, and does not begin while the
// window's thread runs a command (see CommandInProgress).
//
// How the window's thread is woken is the shell's: it hands in a Wake that
// posts to its own loop, and calls drain() when that arrives.
namespace kestrone::shell {

struct QueuedEvent {
    std::string name;
    std::string payload_json;
};

class PageEventQueue final : public events::EventSink, public std::enable_shared_from_this<PageEventQueue> {
public:
    static constexpr std::size_t held_bytes_bound = std::size_t{4} << 20;
    // A piece is at most this much text, or a single event that is larger.
    static constexpr std::size_t piece_bytes = std::size_t{1} << 20;
    // Pieces handed to the page and not yet taken: one that it works on, and
    // the next, ready.
    static constexpr int pieces_in_flight_bound = 2;

    // A piece on its way to the page. When it is gone (the page has run it,
    // or it was dropped), the queue counts its text as taken.
    class PieceInFlight {
    public:
        PieceInFlight(std::shared_ptr<PageEventQueue> queue, std::size_t bytes)
            : queue_(std::move(queue)), bytes_(bytes) {}
        PieceInFlight(PieceInFlight&& other) noexcept = default;
        PieceInFlight& operator=(PieceInFlight&&) = delete;
        PieceInFlight(const PieceInFlight&) = delete;
        PieceInFlight& operator=(const PieceInFlight&) = delete;
        ~PieceInFlight();

    private:
        std::shared_ptr<PageEventQueue> queue_;  // null once moved from
        std::size_t bytes_;
    };

    // Asks the window's thread to call drain() soon. Called from any thread
    // with the queue's lock held, so it must only post and never wait; not
    // called again until drain() has run.
    using Wake = std::function<void()>;
    // Hands one piece to the page, on the window's thread.
    using Deliver = std::function<void(std::vector<QueuedEvent> piece, PieceInFlight in_flight)>;

    // Held by the window's thread while it runs a command: emitters do not
    // wait for the page meanwhile. A command may stop the watch, and a stop
    // waits for the worker's emission in progress, which would otherwise be
    // waiting for this very thread to hand the page its events.
    class CommandInProgress {
    public:
        explicit CommandInProgress(std::shared_ptr<PageEventQueue> queue);
        CommandInProgress(const CommandInProgress&) = delete;
        CommandInProgress& operator=(const CommandInProgress&) = delete;
        ~CommandInProgress();

    private:
        std::shared_ptr<PageEventQueue> queue_;
    };

    PageEventQueue() = default;
    ~PageEventQueue() override = default;
    PageEventQueue(const PageEventQueue&) = delete;
    PageEventQueue& operator=(const PageEventQueue&) = delete;

    // The window's thread only, once: how to wake it, where pieces go, and
    // which thread is the window's. Until then and after close(), events are
    // dropped.
    void connect(Wake wake, Deliver deliver);

    // The window's thread, when woken: hands the page its next piece, if it
    // has room for one.
    void drain();

    // The window's thread only: drops every event from now on, also those of
    // workers that outlive the window, and lets every waiting emitter go.
    // Wake is never called again once this returns.
    void close();

    // Any thread. Never throws; an event that cannot be queued is lost, which
    // the bridge allows. On any thread but the window's, waits while the
    // queue holds more than its bound.
    void emit(std::string_view event, nlohmann::json payload) override;

private:
    void taken(std::size_t bytes);
    void wake_locked();

    std::mutex mutex_;
    std::condition_variable page_took_;  // more room, a command, or the window closed
    std::deque<QueuedEvent> pending_;    // guarded by mutex_
    std::size_t pending_bytes_ = 0;      // guarded by mutex_
    std::size_t in_flight_bytes_ = 0;    // guarded by mutex_
    int pieces_in_flight_ = 0;           // guarded by mutex_
    int commands_in_progress_ = 0;       // guarded by mutex_
    bool closed_ = false;                // guarded by mutex_
    bool woken_ = false;                 // guarded by mutex_: a wake is on its way
    Wake wake_;                          // guarded by mutex_
    std::thread::id window_thread_;      // guarded by mutex_
    Deliver deliver_;                    // the window's thread only
};

}  // namespace kestrone::shell
