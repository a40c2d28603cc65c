#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// What the native side sends to the page: named events with a JSON payload.
namespace kestrone::events {

inline constexpr std::string_view new_session = "swtor-new-session";
inline constexpr std::string_view log_lines = "swtor-log-lines";

// Where a watch event leaves the page in the log, handed to it with the event.
struct WatchEventPlace {
    // The point right after the event's last line (for a new session, the
    // start of its log), as text that a later run of the program can start
    // from; see log_position.
    std::string position;
    // The file name of the log the event's lines come from; empty for a new
    // session, whose payload names it.
    std::string log;
};

// Called once a page has taken a watch event: it reached a document that
// listens for the watch's lines and that document's relay handed it on (or,
// without a page, the event was written out). Never called for an event that
// no page took. Must not throw.
using Receipt = std::function<void()>;

// Where events go: every page of the application. Implemented by the host
// (the window, or the headless bridge). Any thread may emit; the events of one
// thread reach the page in the order they were emitted. The payload is moved
// in: a batch of lines can be large, and nothing should copy it on its way to
// the page.
class EventSink {
public:
    virtual ~EventSink() = default;

    // An event of the page's own, or any other that may be lost: when no page
    // listens for it, it is dropped. Neither retried nor reported.
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;

    // An event of the log watch, which must reach a page exactly once: the
    // host holds it until a page takes it, and calls `taken` then. A host
    // with no page to wait for counts it as taken once it is out.
    virtual void emit_watch_event(std::string_view event, nlohmann::json payload, WatchEventPlace place,
                                  Receipt taken) {
        (void)place;
        emit(event, std::move(payload));
        if (taken) taken();
    }

    // On the thread that runs commands: runs `then` once no watch event is on
    // its way to a page, so that whatever a page took is known, and after
    // every `then` handed in before. At once when nothing is on its way.
    virtual void when_settled(std::function<void()> then) { then(); }

    // Forgets every watch event that has not been handed to a page yet: they
    // belong to a watch that has just ended, and no page took them.
    virtual void drop_watch_events() {}
};

// The application handle that commands and workers emit through.
using AppHandle = std::shared_ptr<EventSink>;

}  // namespace kestrone::events
