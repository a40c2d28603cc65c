#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "events/events.h"

// The page's way in: routes each command that the page calls to its body and
// hands the reply back. Runs on the host's UI thread, one command at a time.
namespace kestrone::bridge {

// What reaches the page's pending call: a value to resolve it with, or a
// string to reject it with.
struct CommandReply {
    bool ok;
    nlohmann::json value;

    static CommandReply success(nlohmann::json value) { return {true, std::move(value)}; }
    static CommandReply failure(std::string message) { return {false, std::move(message)}; }
};

using BytesPayload = std::vector<std::uint8_t>;

class ShellOperations;

// One call from the page. The reply channel takes exactly one reply.
struct PageRequest {
    std::string name;
    std::variant<nlohmann::json, BytesPayload> args;
    std::function<void(CommandReply)> reply;
    events::AppHandle app;
    // What the host offers besides the commands (its window's folder chooser);
    // none for a host without any.
    ShellOperations* host = nullptr;
};

// Runs the command that the request names and replies, on the same thread:
// at once; for the folder chooser, once the player has closed it; for a
// command that starts or ends a watch, once no event of the current watch is
// on its way to a page (see EventSink::when_settled). The last two may reply
// after this returns. Returns false, without replying, when no command has
// that name; the host then answers the call.
bool dispatch_command(PageRequest request);

// The rejections of pick_swtor_log_folder, as the page reads them.
inline constexpr std::string_view chooser_already_open_text = "the folder chooser is already open";
inline constexpr std::string_view chooser_needs_window_text =
    "pick_swtor_log_folder needs the program's window";

// The title of the folder chooser, in every host.
inline constexpr std::string_view chooser_title = "Choose the folder of your SWTOR combat logs";

// The host's side of a call: dispatches it, and rejects a name that matches no
// command with "Command <name> not found".
void answer_page_request(PageRequest request);

// How an argument of the wrong type is described in a rejection:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kestrone::bridge
