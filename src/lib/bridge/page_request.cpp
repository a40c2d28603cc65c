#include "bridge/page_request.h"

#include <exception>
#include <memory>

namespace kestrone::bridge {

using nlohmann::json;

Result<json> parse_request_json(std::string_view text) {
    int depth = 0;
    bool too_deep = false;
    // Refuses deep text while it is read, before the parser builds (and later
    // destroys) anything recursive for it.
    const json::parser_callback_t limit = [&](int level, json::parse_event_t event, json&) {
        if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
            depth = level + 1;
            if (depth > max_request_depth) {
                too_deep = true;
                throw std::length_error("too deep");
            }
        }
        return true;
    };
    try {
        return Result<json>::success(json::parse(text.begin(), text.end(), limit));
    } catch (const std::length_error&) {
        return Result<json>::failure("request is nested deeper than " + std::to_string(max_request_depth) +
                                     " levels");
    } catch (const json::parse_error& error) {
        return Result<json>::failure("request is not JSON: parse error at byte " +
                                     std::to_string(error.byte));
    } catch (const json::exception& error) {
        return Result<json>::failure(std::string("request is not JSON: ") + error.what());
    }
}

void serve_page_request(IncomingRequest request, const access_policy::RequestSource& source,
                        const access_policy::Grant& grant, ShellOperations* operations, events::AppHandle app,
                        std::function<void(CommandReply)> reply) noexcept {
    // Shared with the reply callback so that a reply sent before an exception
    // is not followed by a second one.
    auto answered = std::make_shared<bool>(false);
    std::function<void(CommandReply)> reply_once = [answered, reply](CommandReply command_reply) {
        if (*answered) return;
        *answered = true;
        reply(std::move(command_reply));
    };
    try {
        const std::string name = request.cmd;
        if (name.starts_with("plugin:")) {
            if (grant.check(name, source) != access_policy::Verdict::granted) {
                reply_once(CommandReply::failure(access_policy::not_allowed_text(name)));
                return;
            }
            const json* args = std::get_if<json>(&request.args);
            static const json no_args = json::object();
            if (!operations || !operations->run(name, args ? *args : no_args, source, reply_once))
                reply_once(CommandReply::failure(access_policy::not_found_text(name)));
            return;
        }
        if (!grant.covers(source)) {
            reply_once(CommandReply::failure(access_policy::not_allowed_text(name)));
            return;
        }
        answer_page_request({std::move(request.cmd), std::move(request.args), reply_once, std::move(app)});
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
