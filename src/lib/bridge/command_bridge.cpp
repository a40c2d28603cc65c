#include "bridge/command_bridge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>

#include "bridge/page_request.h"
#include "files/files.h"
#include "log_folder/log_folder.h"
#include "watch_control/watch_control.h"

namespace kestrone::bridge {
namespace {

using nlohmann::json;

// A command's reply, or nothing when the command has handed the reply
// channel on, to be answered later.
using Outcome = std::optional<CommandReply>;

struct CommandEntry {
    std::string_view name;
    Outcome (*run)(PageRequest& request);
    // Starts or ends a watch: runs once no event of the watch it ends is on
    // its way to a page, so that the page has all of that watch's events
    // that it will ever get before the reply, and the next watch knows where
    // the page got to.
    bool waits_for_page;
};

Outcome run_get_swtor_log_folder(PageRequest&) {
    std::optional<std::string> folder = log_folder::get_swtor_log_folder();
    return CommandReply::success(folder ? json(*folder) : json(nullptr));
}

Outcome run_stop_swtor_log_watcher(PageRequest& request) {
    watch_control::stop_swtor_log_watcher(request.app.get());
    return CommandReply::success(nullptr);
}

// The folder argument, or the reason why the request has none.
Result<std::string> take_folder_argument(const PageRequest& request) {
    const json* args = std::get_if<json>(&request.args);
    if (!args)
        return Result<std::string>::failure(
            "command start_swtor_folder_watcher expected a value for key folder but the IPC call used a "
            "bytes payload");
    const auto folder = args->is_object() ? args->find("folder") : args->end();
    if (folder == args->end())
        return Result<std::string>::failure("command start_swtor_folder_watcher missing required key folder");
    if (!folder->is_string())
        return Result<std::string>::failure("invalid type: " + describe_json_value(*folder) +
                                            ", expected a string");
    return Result<std::string>::success(folder->get<std::string>());
}

// Where the start begins: the optional `from`, after a folder that was there.
Result<watch_control::StartFrom> take_from_argument(const PageRequest& request) {
    using From = watch_control::StartFrom;
    const json& args = std::get<json>(request.args);
    const auto from = args.find("from");
    if (from == args.end() || from->is_null()) return Result<From>::success({});
    if (!from->is_string())
        return Result<From>::failure("invalid type: " + describe_json_value(*from) + ", expected a string");
    const std::string& text = from->get_ref<const std::string&>();
    if (text == "start") return Result<From>::success({From::Kind::start});
    if (text == "end") return Result<From>::success({From::Kind::end});
    return Result<From>::success({From::Kind::position, text});
}

Outcome run_start_swtor_folder_watcher(PageRequest& request) {
    Result<std::string> folder = take_folder_argument(request);
    if (!folder.ok())
        return CommandReply::failure("invalid args `folder` for command `start_swtor_folder_watcher`: " +
                                     folder.error());
    Result<watch_control::StartFrom> from = take_from_argument(request);
    if (!from.ok())
        return CommandReply::failure("invalid args `from` for command `start_swtor_folder_watcher`: " +
                                     from.error());
    Result<std::string> newest_log =
        watch_control::start_swtor_folder_watcher(request.app, folder.value(), from.value());
    if (!newest_log.ok()) return CommandReply::failure(newest_log.error());
    return CommandReply::success(newest_log.value());
}

// The chosen folder's path, in the same text as every path the page gets;
// null when the player cancelled.
CommandReply choice_reply(const FolderChoice& choice) {
    if (!choice.ok()) return CommandReply::failure(choice.error());
    if (!choice.value()) return CommandReply::success(nullptr);
    return CommandReply::success(files::path_text(*choice.value()));
}

// Like get_swtor_log_folder, it reads no arguments. The chooser starts where
// the player is most likely to find the logs.
Outcome run_pick_swtor_log_folder(PageRequest& request) {
    if (!request.host) return CommandReply::failure(std::string(chooser_needs_window_text));
    std::optional<std::filesystem::path> start = log_folder::find_swtor_log_folder();
    if (!start) start = log_folder::find_documents_folder();
    const ChooserOpening opening = request.host->pick_folder(
        start, chooser_title, [reply = request.reply](FolderChoice choice) { reply(choice_reply(choice)); });
    switch (opening) {
        case ChooserOpening::opened:
            return std::nullopt;
        case ChooserOpening::already_open:
            return CommandReply::failure(std::string(chooser_already_open_text));
        case ChooserOpening::no_window:
            break;
    }
    return CommandReply::failure(std::string(chooser_needs_window_text));
}

constexpr std::array<CommandEntry, 4> command_table = {{
    {"get_swtor_log_folder", run_get_swtor_log_folder, false},
    {"stop_swtor_log_watcher", run_stop_swtor_log_watcher, true},
    {"start_swtor_folder_watcher", run_start_swtor_folder_watcher, true},
    {"pick_swtor_log_folder", run_pick_swtor_log_folder, false},
}};

// Exact and case-sensitive: the length picks the one candidate, then every
// byte must agree. Nothing is trimmed or folded.
const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : command_table) {
        if (entry.name.size() == name.size() && std::equal(name.begin(), name.end(), entry.name.begin()))
            return &entry;
    }
    return nullptr;
}

// The shortest decimal that reads back as the same double, never with an
// exponent, and always with a fractional part so that it reads as a float.
std::string describe_floating_point(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // A double's fixed form has at most 309 integer digits and 767 fractional ones.
    std::array<char, 1100> buffer;
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe_json_value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + describe_floating_point(value.get<double>()) + "`";
        case json::value_t::string:
            return "string " + value.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::object:
        case json::value_t::discarded:
            break;
    }
    return "map";
}

bool dispatch_command(PageRequest request) {
    const CommandEntry* command = find_command(request.name);
    if (!command) return false;
    if (!command->waits_for_page || !request.app) {
        Outcome reply = command->run(request);
        if (reply) request.reply(std::move(*reply));
        return true;
    }
    const events::AppHandle app = request.app;
    // Later commands wait behind this one, so commands stay one at a time.
    app->when_settled([run = command->run, request = std::move(request)]() mutable {
        CommandReply reply = CommandReply::failure("internal error");
        try {
            // A watch's command always answers at once, here.
            if (Outcome outcome = run(request)) reply = std::move(*outcome);
        } catch (const std::exception& failure) {
            reply = CommandReply::failure(std::string("internal error: ") + failure.what());
        } catch (...) {
        }
        request.reply(std::move(reply));
    });
    return true;
}

void answer_page_request(PageRequest request) {
    // The host keeps its own hold on the reply channel, since a request that
    // names no command comes back unanswered.
    auto reply = request.reply;
    std::string name = request.name;
    if (!dispatch_command(std::move(request))) reply(CommandReply::failure("Command " + name + " not found"));
}

}  // namespace kestrone::bridge
