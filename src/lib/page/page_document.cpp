#include "page/page_document.h"

#include <algorithm>
#include <optional>

#include "text/text.h"

namespace kestrone::page {
namespace {

using bridge::CommandReply;
using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Stops the head's reading at the arguments.
struct ArgumentsReached {};

}  // namespace

const json* string_member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    const auto member = args.find(key);
    return member != args.end() && member->is_string() ? &*member : nullptr;
}

bool PageDocument::covered(const access_policy::Grant& grant, std::string_view window_label) const {
    return !offline_page_ && grant.covers({window_label, url_});
}

bool PageDocument::takes_watch_events(const access_policy::Grant& grant,
                                      std::string_view window_label) const {
    const auto confirmed = [this](std::string_view event) {
        const auto listeners = listeners_.find(event);
        return listeners != listeners_.end() &&
               std::any_of(listeners->second.begin(), listeners->second.end(),
                           [this](std::uint64_t id) { return !unconfirmed_.contains(id); });
    };
    const auto pending = [this](std::string_view event) {
        const auto listeners = listeners_.find(event);
        return listeners != listeners_.end() &&
               std::any_of(listeners->second.begin(), listeners->second.end(),
                           [this](std::uint64_t id) { return unconfirmed_.contains(id); });
    };
    // A watch event handed over now would count as taken: while a listen for
    // one is on its way (the next await after the lines', say), the page is
    // not done listening, and the new session it is about to hear waits.
    return covered(grant, window_label) && confirmed(events::log_lines) && !pending(events::log_lines) &&
           !pending(events::new_session);
}

bool PageDocument::run_event_operation(std::string_view operation, const json& args,
                                       std::string_view window_label, PageEventQueue& queue,
                                       std::function<void(CommandReply)>& reply) {
    const json* event = string_member(args, "event");
    if (operation == "plugin:event|listen") {
        if (!event || event->get_ref<const std::string&>().empty()) {
            reply(CommandReply::failure("listen needs the event's name as a string"));
            return true;
        }
        const std::uint64_t id = ++last_listener_id_;
        listeners_[event->get<std::string>()].insert(id);
        unconfirmed_.insert(id);
        reply(CommandReply::success(id));
        return true;
    }
    if (operation == "plugin:event|unlisten") {
        const auto id = args.is_object() ? args.find("eventId") : args.end();
        if (!event || id == args.end() || !id->is_number_unsigned()) {
            reply(CommandReply::failure("unlisten needs the event's name and the listener's eventId"));
            return true;
        }
        const auto listeners = listeners_.find(event->get_ref<const std::string&>());
        if (listeners != listeners_.end()) listeners->second.erase(id->get<std::uint64_t>());
        unconfirmed_.erase(id->get<std::uint64_t>());
        reply(CommandReply::success(nullptr));
        return true;
    }
    if (operation == "plugin:event|emit" || operation == "plugin:event|emit_to") {
        if (!event) {
            reply(CommandReply::failure("an event needs its name as a string"));
            return true;
        }
        if (operation == "plugin:event|emit_to") {
            const json* target = string_member(args, "target");
            if (!target) {
                reply(CommandReply::failure("emit_to needs the target window's label as a string"));
                return true;
            }
            // A label with no window behind it reaches nobody, which is no error.
            if (*target != window_label) {
                reply(CommandReply::success(nullptr));
                return true;
            }
        }
        // Through the same queue as the program's own events, so that the
        // page's events keep their place among them.
        if (!queue.emit_page_event(event->get_ref<const std::string&>(),
                                   args.contains("payload") ? args["payload"] : json())) {
            reply(CommandReply::failure(std::string(page_events_full_text)));
            return true;
        }
        reply(CommandReply::success(nullptr));
        return true;
    }
    return false;
}

std::string PageDocument::delivery_items(const std::vector<QueuedEvent>& batch) const {
    std::string items;
    for (const QueuedEvent& event : batch) {
        const auto listeners = listeners_.find(event.name);
        if (listeners == listeners_.end()) continue;
        std::string ids;
        for (const std::uint64_t id : listeners->second) {
            if (unconfirmed_.contains(id)) continue;
            if (!ids.empty()) ids += ',';
            ids += std::to_string(id);
        }
        if (ids.empty()) continue;
        items += items.empty() ? "[[[" : ",[[";
        items += ids + "]," + dump(event.name) + "," + event.payload_json;
        if (!event.place_json.empty()) items += "," + event.place_json;
        items += "]";
    }
    if (!items.empty()) items += "]";
    return items;
}

RelayMessageHead relay_message_head(std::string_view message, bool whole) {
    RelayMessageHead head;
    std::string key;                  // the last key of the message's own object
    std::optional<json> unconfirmed;  // a value that the cut may have ended early
    const json::parser_callback_t read = [&](int depth, json::parse_event_t event, json& parsed) {
        if (unconfirmed) {
            // Something followed it: it was whole.
            if (key == "kestrone") head.kind = std::move(*unconfirmed);
            if (key == "id") head.id = std::move(*unconfirmed);
            if (key == "document") head.document = std::move(*unconfirmed);
            if (key == "cmd" && unconfirmed->is_string()) head.cmd = unconfirmed->get<std::string>();
            unconfirmed.reset();
        }
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth + 1 > bridge::max_request_depth) throw ArgumentsReached{};
        if (depth == 0 && event == json::parse_event_t::object_start) head.object = true;
        if (depth != 1) return true;
        if (event == json::parse_event_t::key) {
            key = parsed.get<std::string>();
            if (!whole && (key == "args" || key == "bytes")) throw ArgumentsReached{};
            return key == "kestrone" || key == "id" || key == "document" || key == "cmd";
        }
        const bool ends = event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                          event == json::parse_event_t::array_end;
        if (ends) unconfirmed = parsed;
        return true;
    };
    try {
        const json ignored = json::parse(message.begin(), message.end(), read, false);
    } catch (...) {
        // The arguments, too deep, or out of memory: the head stands as far as it was read.
    }
    return head;
}

Result<std::variant<json, bridge::BytesPayload>> request_arguments(
    const std::optional<std::string>& args_json, const std::optional<std::string>& bytes_base64) {
    using Arguments = Result<std::variant<json, bridge::BytesPayload>>;
    if (bytes_base64) {
        if (bytes_base64->size() > max_request_base64)
            return Arguments::failure(std::string(request_too_large_text));
        std::optional<std::vector<std::uint8_t>> bytes = text::decode_base64(*bytes_base64);
        if (!bytes) return Arguments::failure("the byte payload is not base64");
        if (bytes->size() > max_request_bytes) return Arguments::failure(std::string(request_too_large_text));
        return Arguments::success(std::move(*bytes));
    }
    if (args_json) {
        if (args_json->size() > max_request_bytes)
            return Arguments::failure(std::string(request_too_large_text));
        Result<json> value = bridge::parse_request_json(*args_json);
        if (!value.ok()) return Arguments::failure(value.error());
        return Arguments::success(std::move(value.value()));
    }
    return Arguments::success(json::object());
}

std::string reply_text(CommandReply reply) {
    return dump(json{{"ok", reply.ok}, {"value", std::move(reply.value)}});
}

void serve_window_request(bridge::IncomingRequest request, const access_policy::RequestSource& source,
                          const access_policy::Grant& grant, bridge::ShellOperations* operations,
                          const std::shared_ptr<PageEventQueue>& queue,
                          std::function<void(CommandReply)> reply) {
    std::optional<PageEventQueue::CommandInProgress> command;
    if (!request.cmd.starts_with("plugin:")) command.emplace(queue);
    bridge::serve_page_request(std::move(request), source, grant, operations, queue, std::move(reply));
}

}  // namespace kestrone::page
