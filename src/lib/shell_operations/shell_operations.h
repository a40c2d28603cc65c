#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_policy/access_policy.h"
#include "bridge/command_bridge.h"
#include "bridge/page_request.h"

// The shell operations that need no window: the application's identity and
// the path operations, answered the same way by every host (the desktop
// window, kestrone-bridge). A host with operations of its own puts them in
// front of these with an OperationChain.
namespace kestrone::shell_operations {

// What "plugin:app|..." reports about the program.
struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
    std::string bundle_type;  // how the program is packaged for this system
    std::string shell_version;

    // Kestrone Companion's own identity.
    static AppInfo kestrone_companion();
};

// One of the application's standard folders by the name a page asks for
// ("home", "config", "data", "local_data", "cache", "temp", and "app_config",
// "app_data", "app_local_data", "app_cache", "app_log" under the application
// identifier). Nothing when the name is unknown or the system names no such
// folder. Reads the environment and the user database only; any thread.
// Implemented per platform.
std::optional<std::filesystem::path> standard_folder(std::string_view name, std::string_view identifier);

// The application information reads (name, version, identifier, bundle_type,
// shell_version) and the eight path operations. None reads or writes a file.
// Stateless after construction, so any thread may call it.
class PortableOperations : public bridge::ShellOperations {
public:
    explicit PortableOperations(AppInfo info = AppInfo::kestrone_companion());

    // Answers at once and returns true for the operations above; returns
    // false, without replying, for any other name.
    bool run(std::string_view operation, const nlohmann::json& args,
             const access_policy::RequestSource& source,
             std::function<void(bridge::CommandReply)>& reply) override;

private:
    AppInfo info_;
};

// Hosts' operations tried in turn: the first that has the operation runs it.
// Holds the links without owning them; they must outlive the chain. Calls
// come on whatever thread the links allow.
class OperationChain : public bridge::ShellOperations {
public:
    explicit OperationChain(std::vector<bridge::ShellOperations*> links) : links_(std::move(links)) {}

    bool run(std::string_view operation, const nlohmann::json& args,
             const access_policy::RequestSource& source,
             std::function<void(bridge::CommandReply)>& reply) override;
    // The first link with a window shows its chooser.
    bridge::ChooserOpening pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                       std::string_view title,
                                       std::function<void(bridge::FolderChoice)> chosen) override;

private:
    std::vector<bridge::ShellOperations*> links_;
};

}  // namespace kestrone::shell_operations
