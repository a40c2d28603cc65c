#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "access_policy/access_policy.h"
#include "bridge/command_bridge.h"
#include "bridge/page_request.h"
#include "common/result.h"
#include "events/events.h"
#include "page/page_events.h"

// What every window shell does the same way, whatever web engine it drives:
// the document that the web view shows with its listeners and the events it
// is handed, and the request and reply texts of the page relay. Web-engine
// calls stay in the shells.
namespace kestrone::page {

// The refusal of a page's emit while its own events on their way to its
// listeners hold PageEventQueue::page_events_bound.
inline constexpr std::string_view page_events_full_text =
    "the page's own events waiting for its listeners would pass 4 MiB; this one was not sent";

// The largest request a page may send: its arguments as JSON text, in UTF-8,
// or the bytes of a binary payload. A command carries at most a folder path
// and an emit its payload, which the page's own bound keeps within 4 MiB; the
// same as kestrone-bridge's longest request line. The page interface and the
// relays refuse a larger one before it leaves the page; the program refuses
// it again, before it parses anything, whatever sent it.
inline constexpr std::size_t max_request_bytes = std::size_t{16} << 20;
// A binary payload of max_request_bytes as the relays carry it, in base64.
inline constexpr std::size_t max_request_base64 = (max_request_bytes + 2) / 3 * 4;
inline constexpr std::string_view request_too_large_text = "request is larger than 16 MiB; it was not read";

// A relay message is read at most this far before the program knows whether
// the grant covers its sender: enough for the request's id, mark and name.
inline constexpr std::size_t message_head_limit = 64 * 1024;

// What the start of a relay message says, read up to its arguments and no
// further: enough to answer a request and to judge it by its name.
struct RelayMessageHead {
    bool object = false;  // the message is (or begins as) a JSON object
    nlohmann::json kind;  // its "kestrone" member: null for a request
    nlohmann::json id;
    nlohmann::json document;
    std::optional<std::string> cmd;
};

// Reads the top-level members of `message`, skipping its "args" or "bytes".
// When it is only the start of a longer message (its first
// message_head_limit), it stops at the arguments, which the relay sends
// last, and gives what that start shows. Never throws.
RelayMessageHead relay_message_head(std::string_view message, bool whole);

// The document that the web view shows now, as the program knows it: replaced
// at every new document, so that listeners never pass from one document to
// the next. The window's thread only.
class PageDocument {
public:
    PageDocument() = default;
    // A new listener gets events only once the relay has said that the page
    // has its handler (confirm_listener): the page learns the listener's id
    // from the listen's reply, which may reach it after the first piece of
    // events does, and an event for an id without a handler would count as
    // taken and reach nobody.
    PageDocument(std::string url, bool offline_page) : url_(std::move(url)), offline_page_(offline_page) {}

    // Unique for the whole run: tells the event queue which document a
    // piece went to.
    std::uint64_t number() const { return number_; }

    const std::string& url() const { return url_; }
    // Our own page for an unreachable service: it gets no bridge.
    bool offline_page() const { return offline_page_; }
    // A change of address inside the same document (a fragment, history.pushState).
    void set_url(std::string url) { url_ = std::move(url); }

    // The page may use the bridge and receive events.
    bool covered(const access_policy::Grant& grant, std::string_view window_label) const;

    // The document takes the watch's events: it is covered, the page has its
    // handler for a lines listener, and no listen for a watch event is on its
    // way. The relay confirms a listener only in a task after the page's own
    // continuation of that listen has run, so a page that listens for both
    // events, in either order, in one turn or in consecutive awaits, has
    // both on their way before it takes anything, and hears every session.
    bool takes_watch_events(const access_policy::Grant& grant, std::string_view window_label) const;

    // The event operations ("plugin:event|..."), granted by then: listen and
    // unlisten for this document, emit and emit_to through `queue`, refused
    // with page_events_full_text when the page's own events are at their
    // bound. The shell sends only what the document shown now asked for.
    // Returns false, without replying, for any other operation.
    bool run_event_operation(std::string_view operation, const nlohmann::json& args,
                             std::string_view window_label, PageEventQueue& queue,
                             std::function<void(bridge::CommandReply)>& reply);

    // The page has its handler for listener `id` of this document now. False
    // when the document has no such listener waiting for it.
    bool confirm_listener(std::uint64_t id) { return unconfirmed_.erase(id) > 0; }

    // The batch's events that this document listens for, as the JSON array of
    // [[listener ids], event, payload] items that the page relay takes, a
    // watch event's with its place as a fourth member; empty
    // when no listener waits for any of them.
    std::string delivery_items(const std::vector<QueuedEvent>& batch) const;

private:
    static inline std::uint64_t last_number_ = 0;
    std::uint64_t number_ = ++last_number_;
    std::string url_;
    bool offline_page_ = false;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
    std::set<std::uint64_t> unconfirmed_;  // listeners that the relay does not know yet
    // Unique for the whole run, so that an id never names another document's
    // listener.
    static inline std::uint64_t last_listener_id_ = 0;
};

// The member `key` of a page's arguments when it is a string; null when the
// arguments are no object or the member is missing or of another type.
const nlohmann::json* string_member(const nlohmann::json& args, const char* key);

// The arguments of a relayed request: JSON text, or the bytes of a binary
// payload in base64. Neither means no arguments. Either beyond
// max_request_bytes is refused with request_too_large_text, unparsed.
Result<std::variant<nlohmann::json, bridge::BytesPayload>> request_arguments(
    const std::optional<std::string>& args_json, const std::optional<std::string>& bytes_base64);

// The reply as the page relay hands it on: {"ok":…,"value":…}. Takes the
// reply's value, which may be large, without copying it.
std::string reply_text(bridge::CommandReply reply);

// Serves a request that the window's thread received, with `queue` as the
// application handle. While a program command runs, no emitter waits for the
// page: the command may stop the watch, which waits for the worker's
// emission in progress, and only this thread hands the page its events.
void serve_window_request(bridge::IncomingRequest request, const access_policy::RequestSource& source,
                          const access_policy::Grant& grant, bridge::ShellOperations* operations,
                          const std::shared_ptr<PageEventQueue>& queue,
                          std::function<void(bridge::CommandReply)> reply);

}  // namespace kestrone::page
