#include "page/page_document.h"

#include <algorithm>
#include <optional>

namespace kestrone::page {
namespace {

using bridge::CommandReply;
using nlohmann::json;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Result<bridge::BytesPayload> bytes_from_json(const std::string& text) {
    const auto failure = Result<bridge::BytesPayload>::failure("the byte payload is not an array of bytes");
    Result<json> parsed = bridge::parse_request_json(text);
    if (!parsed.ok() || !parsed.value().is_array()) return failure;
    bridge::BytesPayload bytes;
    for (const json& byte : parsed.value()) {
        // Read at full width: a narrower read would take 4294967297 for a 1.
        if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return failure;
        bytes.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    return Result<bridge::BytesPayload>::success(std::move(bytes));
}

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
                                       std::string_view window_label, events::EventSink& queue,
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
        queue.emit(event->get_ref<const std::string&>(), args.contains("payload") ? args["payload"] : json());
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
        items += ids + "]," + dump(event.name) + "," + event.payload_json + "]";
    }
    if (!items.empty()) items += "]";
    return items;
}

Result<std::variant<json, bridge::BytesPayload>> request_arguments(
    const std::optional<std::string>& args_json, const std::optional<std::string>& bytes_json) {
    using Arguments = Result<std::variant<json, bridge::BytesPayload>>;
    if (bytes_json) {
        Result<bridge::BytesPayload> bytes = bytes_from_json(*bytes_json);
        if (!bytes.ok()) return Arguments::failure(bytes.error());
        return Arguments::success(std::move(bytes.value()));
    }
    if (args_json) {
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
