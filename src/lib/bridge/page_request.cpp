#include "bridge/page_request.h"

#include <exception>
#include <memory>

#include "text/text.h"

namespace kestrone::bridge {

using nlohmann::json;

namespace {

// Thrown from the parser callback, so that nothing the parser itself throws
// can be mistaken for it.
struct NestedTooDeep {};

// Whatever produced a refusal (a path's bytes, a message from the system),
// the page gets valid UTF-8.
CommandReply as_page_text(CommandReply reply) {
    if (reply.value.is_string()) {
        std::string& text = reply.value.get_ref<std::string&>();
        if (!text::is_valid_utf8(text)) text = text::utf8_lossy(text);
    }
    return reply;
}

}  // namespace

Result<json> parse_request_json(std::string_view text) {
    // The parser reads iteratively and calls this as each array or object
    // opens, so deep text is refused before anything recursive is built for
    // it (and later destroyed).
    const json::parser_callback_t limit = [](int enclosing, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && enclosing + 1 > max_request_depth) throw NestedTooDeep{};
        return true;
    };
    try {
        return Result<json>::success(json::parse(text.begin(), text.end(), limit));
    } catch (const NestedTooDeep&) {
        return Result<json>::failure("request is nested deeper than " + std::to_string(max_request_depth) +
                                     " levels");
    } catch (const json::parse_error& error) {
        return Result<json>::failure("request is not JSON: parse error at byte " +
                                     std::to_string(error.byte));
    } catch (const json::out_of_range&) {
        return Result<json>::failure("request is not JSON: it holds a number too large for a double");
    } catch (const std::exception& error) {
        return Result<json>::failure(text::utf8_lossy(std::string("request is not JSON: ") + error.what()));
    }
}

ChooserOpening ShellOperations::pick_folder(const std::optional<std::filesystem::path>&, std::string_view,
                                            std::function<void(FolderChoice)>) {
    return ChooserOpening::no_window;
}

bool may_send(std::string_view cmd, const access_policy::RequestSource& source,
              const access_policy::Grant& grant) {
    if (cmd.starts_with("plugin:")) return grant.check(cmd, source) == access_policy::Verdict::granted;
    return grant.covers(source);
}

void serve_page_request(IncomingRequest request, const access_policy::RequestSource& source,
                        const access_policy::Grant& grant, ShellOperations* operations, events::AppHandle app,
                        std::function<void(CommandReply)> reply) noexcept {
    // Shared with the reply callback so that a reply sent before an exception
    // is not followed by a second one.
    auto answered = std::make_shared<bool>(false);
    std::function<void(CommandReply)> reply_once = [answered,
                                                    reply = std::move(reply)](CommandReply command_reply) {
        if (*answered) return;
        *answered = true;
        reply(as_page_text(std::move(command_reply)));
    };
    try {
        if (!may_send(request.cmd, source, grant)) {
            reply_once(CommandReply::failure(access_policy::not_allowed_text(request.cmd)));
            return;
        }
        if (request.cmd.starts_with("plugin:")) {
            const json* args = std::get_if<json>(&request.args);
            static const json no_args = json::object();
            if (!operations || !operations->run(request.cmd, args ? *args : no_args, source, reply_once))
                reply_once(CommandReply::failure(access_policy::not_found_text(request.cmd)));
            return;
        }
        answer_page_request(
            {std::move(request.cmd), std::move(request.args), reply_once, std::move(app), operations});
    } catch (const std::exception& error) {
        try {
            reply_once(CommandReply::failure(std::string("internal error: ") + error.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            reply_once(CommandReply::failure("internal error"));
        } catch (...) {
        }
    }
}

}  // namespace kestrone::bridge
