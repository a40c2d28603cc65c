#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
// Watch events are held until a document takes them: they are handed only to
// the document that the shell names as a taker (covered, and listening for
// the watch's lines), and a piece that the page answers as not taken puts
// them back for the next such document, ahead of those not yet sent and
// behind those already back, in the order they were first sent, whatever
// order the answers come in. The page's own events are never held: without
// a listener they are dropped.
//
// Receipts run in the order of their events, and only over events that pages
// took with none before them still to take: the receipt of a later piece that
// was taken waits while an earlier one is back in the queue, so the carried
// position never passes a line that no page took, nor moves back. Should that
// earlier one never be taken (the watch stops, or the window closes), the
// receipts waiting behind it are forgotten: a restart sends those lines
// again rather than lose the earlier ones.
//
// The queue is bounded: while events that cost more than `held_bytes_bound`
// are queued or on its way to the page, an emitter on any other thread waits
// until the page has taken enough. An event costs its text (its name and its
// payload as JSON) and `held_event_allowance` more for what holds it: its
// place in the queue and its text's allocation, and for a watch event its
// receipt with the position it carries (measured with bench/
// held_memory_bench: about 570 bytes an event with a folder as deep as a
// Proton prefix puts it). So the bound holds the memory it says within a
// little, whether the events are many and small (a page that does not listen
// while the game writes a line at a time) or few and large. A log that is read faster than the page
// takes its lines, or while no page takes them at all, then waits before its
// next read instead of filling memory. The wait ends at once when the window
// closes, and does not begin while the window's thread runs a command (see
// CommandInProgress).
//
// The page's own events (its emit and emit_to) have a bound of their own,
// `page_events_bound`, counted apart from the watch's: the page emits on the
// window's thread, which must never wait, so one that would pass the bound is
// refused instead. Neither kind counts against the other's bound, so a page
// that floods a slow listener never holds up the log's worker, and a worker
// catching up never gets a page's emit refused.
//
// Watch events go on a cadence: a piece of them at most every
// `delivery_interval` while the page keeps up, unless a piece's worth waits
// (a catch-up, a start from a log's start), which goes as soon as the page
// has room for it. Consecutive lines events of one log that wait are merged
// into one, which carries the last one's place; only the last receipt runs,
// since it stands for all of them. So a log written a line at a time reaches
// the page's listeners about ten times a second, not once a write, and a
// line waits at most a little over the interval. The page's own events go at
// once.
//
// How the window's thread is woken is the shell's: it hands in a Wake that
// posts to its own loop, and calls drain() when that arrives. Every other
// member but emit() and emit_watch_event() is for the window's thread only.
namespace kestrone::page {

struct QueuedEvent {
    std::string name;
    std::string payload_json;
    // A watch event's place as a JSON object ({"log": …, "position": …}),
    // handed to the page beside the payload; empty for any other event.
    std::string place_json = {};
};

class PageEventQueue final : public events::EventSink, public std::enable_shared_from_this<PageEventQueue> {
public:
    static constexpr std::size_t held_bytes_bound = std::size_t{4} << 20;
    // The page's own events, queued and on their way to its listeners,
    // counted as the watch's bound counts.
    static constexpr std::size_t page_events_bound = std::size_t{4} << 20;
    // What an event costs beyond its text, counted against the bound.
    static constexpr std::size_t held_event_allowance = 512;
    // A piece is at most this much, counted as the bound counts, or a single
    // event that is larger.
    static constexpr std::size_t piece_bytes = std::size_t{1} << 20;
    // Pieces handed to the page and not yet answered: one that it works on,
    // and the next, ready.
    static constexpr int pieces_in_flight_bound = 2;
    // The least time between two pieces of watch events, while less than a
    // piece's worth waits.
    static constexpr std::chrono::milliseconds delivery_interval{100};

    // A piece on its way to the page, answered once: taken, or not taken (no
    // relay handed it on, or the document went first). One that goes
    // unanswered was not taken.
    class PieceInFlight {
    public:
        PieceInFlight(std::shared_ptr<PageEventQueue> queue, std::uint64_t number)
            : queue_(std::move(queue)), number_(number) {}
        PieceInFlight(PieceInFlight&& other) noexcept = default;
        PieceInFlight& operator=(PieceInFlight&&) = delete;
        PieceInFlight(const PieceInFlight&) = delete;
        PieceInFlight& operator=(const PieceInFlight&) = delete;
        ~PieceInFlight() { answer(false); }

        void answer(bool taken) noexcept;

    private:
        std::shared_ptr<PageEventQueue> queue_;  // null once answered or moved from
        std::uint64_t number_;
    };

    // Asks the window's thread to call drain() soon. Called from any thread
    // with the queue's lock held, so it must only post and never wait; not
    // called again until drain() has run.
    using Wake = std::function<void()>;
    // Asks the window's thread to call drain() once `after` has passed,
    // unless woken before: watch events wait for their turn in the cadence.
    // Called on the window's thread with the queue's lock held, so it must
    // only arm a timer.
    using WakeLater = std::function<void(std::chrono::milliseconds after)>;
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

    // Once: how to wake the window's thread, where pieces go, and which
    // thread is the window's. Until then and after close(), events are
    // dropped.
    void connect(Wake wake, WakeLater wake_later, Deliver deliver);

    // When woken: hands the page its next piece, if it has room for one.
    void drain();

    // Drops every event from now on, also those of workers that outlive the
    // window, lets every waiting emitter go and runs what waits to settle.
    // Wake is never called again once this returns.
    void close();

    // Which document the window shows now (a number the shell gives each
    // one) and whether it takes watch events. Watch events are handed to no
    // other document, nor to this one while a piece handed to an earlier one
    // is unanswered, so that they stay in order.
    void set_taker(std::uint64_t document, bool taking);

    // Any thread. Never throw; an event that cannot be queued is lost. On
    // any thread but the window's, wait while the queue holds more than its
    // bound.
    void emit(std::string_view event, nlohmann::json payload) override;
    void emit_watch_event(std::string_view event, nlohmann::json payload, events::WatchEventPlace place,
                          events::Receipt taken) override;
    // An event that the page emits: false, and nothing queued, when it would
    // take the page's own events past page_events_bound. Never waits.
    bool emit_page_event(std::string_view event, nlohmann::json payload);

    // `then` runs inside CommandInProgress. While it waits, no further watch
    // event is handed to the page.
    void when_settled(std::function<void()> then) override;
    void drop_watch_events() override;

private:
    struct Held {
        QueuedEvent event;
        events::Receipt taken;  // set for a watch event only
        bool watch;
        std::uint64_t order = 0;  // a watch event's place among all watch events, from 1
        bool page_own = false;    // emitted by the page: counted against page_events_bound
        std::string log = {};     // a lines event's log: the next lines of it may join this one
    };
    struct Piece {
        std::uint64_t number;
        std::uint64_t document;
        std::size_t bytes;
        std::vector<Held> watch_events;  // in order; the page's own are not kept
        std::size_t page_bytes = 0;      // of the page's own events in it
        bool answered = false;
        bool taken = false;
    };

    // False when a page's own event is refused for its bound.
    bool queue(std::string_view event, nlohmann::json payload, events::Receipt taken, bool watch,
               bool page_own = false, const events::WatchEventPlace* place = nullptr);
    void answer(std::uint64_t number, bool taken);
    bool may_hand_watch_events_locked() const;
    bool has_deliverable_locked() const;
    // When watch events that the page could take now may go, if the
    // cadence holds them back.
    std::optional<std::chrono::steady_clock::time_point> cadence_wait_locked() const;
    // The same, for watch events waiting that nothing but the cadence holds back.
    std::optional<std::chrono::steady_clock::time_point> held_by_cadence_locked() const;
    void wake_later_locked();
    // Joins a lines event to the last watch event queued, when that is
    // lines of the same log, still waiting and never sent, with room left.
    bool merge_locked(std::string_view event, std::string& text, std::string& place_text,
                      const events::WatchEventPlace* place, events::Receipt& taken);
    void wake_locked();
    void run_settled(std::vector<std::function<void()>> waiting);

    std::mutex mutex_;
    std::condition_variable page_took_;                    // more room, a command, or the window closed
    std::deque<Held> pending_;                             // guarded by mutex_
    std::size_t pending_bytes_ = 0;                        // guarded by mutex_
    std::size_t pending_page_events_ = 0;                  // guarded by mutex_: the page's own among pending_
    std::size_t page_own_bytes_ = 0;                       // guarded by mutex_: page_own, queued or in flight
    std::deque<Piece> in_flight_;                          // guarded by mutex_, oldest first
    std::size_t in_flight_bytes_ = 0;                      // guarded by mutex_
    int watch_pieces_in_flight_ = 0;                       // guarded by mutex_
    bool refused_ = false;                                 // guarded by mutex_: a piece came back not taken
    std::uint64_t last_piece_ = 0;                         // guarded by mutex_
    std::uint64_t document_ = 0;                           // guarded by mutex_
    bool taking_ = false;                                  // guarded by mutex_
    std::deque<std::function<void()>> waiting_to_settle_;  // guarded by mutex_
    int commands_in_progress_ = 0;                         // guarded by mutex_
    bool closed_ = false;                                  // guarded by mutex_
    bool woken_ = false;                                   // guarded by mutex_: a wake is on its way
    bool timer_set_ = false;                               // guarded by mutex_: wake_later_ is armed
    std::chrono::steady_clock::time_point last_watch_piece_;  // guarded by mutex_: when one last went
    std::size_t pending_watch_bytes_ = 0;  // guarded by mutex_: of the watch's, among pending_
    Wake wake_;                            // guarded by mutex_
    WakeLater wake_later_;                 // guarded by mutex_
    std::thread::id window_thread_;        // guarded by mutex_
    Deliver deliver_;                      // the window's thread only

    // Watch events are numbered as they are queued; receipts run in that
    // order, each once every earlier one has run or been forgotten. Guarded
    // by mutex_. taken_early_ holds those of taken events that wait behind
    // one still to take.
    std::uint64_t last_watch_event_ = 0;
    std::uint64_t next_receipt_ = 1;
    std::map<std::uint64_t, events::Receipt> taken_early_;
};

}  // namespace kestrone::page
