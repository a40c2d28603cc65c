#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access_policy/access_policy.h"
#include "bridge/command_bridge.h"
#include "common/result.h"
#include "events/events.h"

// The one way in for every request from outside: the window's pages and
// kestrone-bridge alike. Text from outside is parsed here, judged against the
// grant here, and answered exactly once whatever happens on the way.
namespace kestrone::bridge {

// Deeper request JSON is refused before anything recursive touches it.
inline constexpr int max_request_depth = 64;

// Parses JSON text that came from outside the program. Never throws: text
// nested deeper than max_request_depth, a number that no double can hold and
// anything else that is not JSON come back as a failure that says why.
Result<nlohmann::json> parse_request_json(std::string_view text);

// A request as a page or the headless tool sends it, before it is judged.
struct IncomingRequest {
    std::string cmd;
    std::variant<nlohmann::json, BytesPayload> args;
};

// What the folder chooser ends with: the chosen folder, nothing when the
// player cancelled, or why it could not be shown.
using FolderChoice = Result<std::optional<std::filesystem::path>>;

enum class ChooserOpening { opened, already_open, no_window };

// What a host offers besides the program's commands: the shell's own
// operations ("plugin:<facility>|<operation>"), and the system's folder
// chooser when it has a window. Runs on the thread that serves requests.
class ShellOperations {
public:
    virtual ~ShellOperations() = default;
    // Runs a granted operation and replies, now or later, exactly once.
    // Returns false, without replying, when the host has no such operation.
    virtual bool run(std::string_view operation, const nlohmann::json& args,
                     const access_policy::RequestSource& source,
                     std::function<void(CommandReply)>& reply) = 0;

    // Shows the system's folder chooser for the host's window, starting in
    // `start_folder` when there is one, and returns at once. When it opened,
    // `chosen` is called once on this thread as the chooser closes, and not at
    // all if the window goes first. Only one chooser is open at a time. A host
    // without a window has none.
    virtual ChooserOpening pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                       std::string_view title, std::function<void(FolderChoice)> chosen);
};

// The grant lets this source send a request of this name: a shell operation
// that it grants there, or a program command from a page that it covers.
// Needs only the name, so a request can be judged before its arguments are
// read.
bool may_send(std::string_view cmd, const access_policy::RequestSource& source,
              const access_policy::Grant& grant);

// Judges the request against the grant for its source, then runs it: a shell
// operation through `operations` (which may be null: a host without any), a
// program command through dispatch_command. Refusals carry the texts of
// access_policy. Replies exactly once; an exception on the way becomes the
// reply "internal error: <what>", and none leaves this function.
void serve_page_request(IncomingRequest request, const access_policy::RequestSource& source,
                        const access_policy::Grant& grant, ShellOperations* operations, events::AppHandle app,
                        std::function<void(CommandReply)> reply) noexcept;

}  // namespace kestrone::bridge
