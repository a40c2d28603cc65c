#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access_policy/access_policy.h"
#include "bridge/command_bridge.h"
#include "common/result.h"
#include "events/events.h"
#include "shell/page_text.h"

// What every window shell does the same way, whatever web engine it drives:
// the queue that carries events to the window's thread, the document that the
// web view shows with its listeners, the request and reply texts of the page
// relay, and the origin of a sender's address. Web-engine calls stay in the
// shells.
namespace kestrone::shell {

struct QueuedEvent {
    std::string name;
    std::string payload_json;
};

// Carries events from any thread to the window's thread. An emitter only
// serialises its payload and appends it under a short lock; the first event
// of a batch wakes the window's thread once, which then takes everything
// queued and delivers it as one batch, so each thread's events keep their
// order and a burst costs one hand-over, not one per event.
class PageEventQueue final : public events::EventSink {
public:
    // Asks the window's thread to call take(); called with the queue's lock
    // held, so it must only post and never wait.
    using Wake = std::function<void()>;

    explicit PageEventQueue(Wake wake) : wake_(std::move(wake)) {}

    // Any thread. Never blocks on the window and never throws; an event that
    // cannot be queued is lost, which the bridge allows.
    void emit(std::string_view event, nlohmann::json payload) override;

    // The window's thread: everything queued so far, in order. The next event
    // wakes the window again.
    std::vector<QueuedEvent> take();

    // The window's thread: drops every event from now on, also those of
    // workers that outlive the window.
    void close();

private:
    std::mutex mutex_;
    std::vector<QueuedEvent> pending_;  // guarded by mutex_
    bool woken_ = false;                // guarded by mutex_
    bool closed_ = false;               // guarded by mutex_
    Wake wake_;
};

// The document that the web view shows now, as the program knows it: replaced
// at every new document, so that listeners never pass from one document to
// the next. The window's thread only.
class PageDocument {
public:
    PageDocument() = default;
    PageDocument(std::string url, bool offline_page) : url_(std::move(url)), offline_page_(offline_page) {}

    const std::string& url() const { return url_; }
    // Our own page for an unreachable service: it gets no bridge.
    bool offline_page() const { return offline_page_; }
    // A change of address inside the same document (a fragment, history.pushState).
    void set_url(std::string url) { url_ = std::move(url); }

    // The page may use the bridge and receive events.
    bool covered(const access_policy::Grant& grant, std::string_view window_label) const;

    // The event operations ("plugin:event|..."), granted by then: listen and
    // unlisten for this document, emit and emit_to through `queue`. A listen
    // that comes from a document already left gets its id but registers
    // nothing. Returns false, without replying, for any other operation.
    bool run_event_operation(std::string_view operation, const nlohmann::json& args,
                             const access_policy::RequestSource& source, std::string_view window_label,
                             events::EventSink& queue, std::function<void(bridge::CommandReply)>& reply);

    // The batch's events that this document listens for, as the JSON array of
    // [[listener ids], event, payload] items that the page relay takes; empty
    // when no listener waits for any of them.
    std::string delivery_items(const std::vector<QueuedEvent>& batch) const;

private:
    std::string url_;
    bool offline_page_ = false;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    // Unique for the whole run, so that an id never names another document's
    // listener.
    static inline std::uint64_t last_listener_id_ = 0;
};

// The arguments of a relayed request: JSON text, or the bytes of a binary
// payload as a JSON array of numbers. Neither means no arguments.
Result<std::variant<nlohmann::json, bridge::BytesPayload>> request_arguments(
    const std::optional<std::string>& args_json, const std::optional<std::string>& bytes_json);

// The reply as the page relay hands it on: {"ok":…,"value":…}.
std::string reply_text(const bridge::CommandReply& reply);

}  // namespace kestrone::shell
