#include "shell/page_document.h"

#include <algorithm>

#include "bridge/page_request.h"

namespace kestrone::shell {
namespace {

using bridge::CommandReply;
using nlohmann::json;

const json* string_member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    const auto member = args.find(key);
    return member != args.end() && member->is_string() ? &*member : nullptr;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Result<bridge::BytesPayload> bytes_from_json(const std::string& text) {
    const auto failure = Result<bridge::BytesPayload>::failure("the byte payload is not an array of bytes");
    Result<json> parsed = bridge::parse_request_json(text);
    if (!parsed.ok() || !parsed.value().is_array()) return failure;
    bridge::BytesPayload bytes;
    for (const json& byte : parsed.value()) {
        if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return failure;
        bytes.push_back(static_cast<std::uint8_t>(byte.get<unsigned>()));
    }
    return Result<bridge::BytesPayload>::success(std::move(bytes));
}

}  // namespace

void PageEventQueue::emit(std::string_view event, json payload) {
    try {
        // Every string the program makes is UTF-8; should one ever not be, a
        // replaced character beats a lost batch.
        std::string text = dump(payload);
        std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back({std::string(event), std::move(text)});
        if (woken_) return;
        woken_ = true;
        wake_();
    } catch (...) {
    }
}

std::vector<QueuedEvent> PageEventQueue::take() {
    std::vector<QueuedEvent> batch;
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    woken_ = false;
    return batch;
}

void PageEventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
}

bool PageDocument::covered(const access_policy::Grant& grant, std::string_view window_label) const {
    return !offline_page_ && grant.covers({window_label, url_});
}

bool PageDocument::run_event_operation(std::string_view operation, const json& args,
                                       const access_policy::RequestSource& source,
                                       std::string_view window_label, events::EventSink& queue,
                                       std::function<void(CommandReply)>& reply) {
    const json* event = string_member(args, "event");
    if (operation == "plugin:event|listen") {
        if (!event || event->get_ref<const std::string&>().empty()) {
            reply(CommandReply::failure("listen needs the event's name as a string"));
            return true;
        }
        const std::uint64_t id = ++last_listener_id_;
        if (source.page_url == url_) listeners_[event->get<std::string>()].insert(id);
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
        if (listeners == listeners_.end() || listeners->second.empty()) continue;
        items += items.empty() ? "[[[" : ",[[";
        bool first = true;
        for (const std::uint64_t id : listeners->second) {
            if (!first) items += ',';
            items += std::to_string(id);
            first = false;
        }
        items += "]," + dump(event.name) + "," + event.payload_json + "]";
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

std::string reply_text(const CommandReply& reply) {
    return dump(json{{"ok", reply.ok}, {"value", reply.value}});
}

}  // namespace kestrone::shell
