/*
 * Checks on Linux how PortableOperations reports its packaging and resolves named folders from
 * HOME and the XDG variables. Every request goes through the same run entry point a host calls,
 * and resolving only computes paths and creates nothing.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "shell_operations/shell_operations.h"
#include "support/test_support.h"

namespace kestrone::shell_operations {
namespace {

using nlohmann::json;

// Runs plugin:path|resolve_directory as the companion's main window and expects the operation to
// be claimed. If the callback never fires it returns the string "no reply", so a comparison fails
// with a readable value instead of dereferencing an empty optional.
json resolve_directory(const json& args) {
    PortableOperations operations;
    std::optional<bridge::CommandReply> reply;
    std::function<void(bridge::CommandReply)> record = [&](bridge::CommandReply r) { reply = std::move(r); };
    EXPECT_TRUE(operations.run("plugin:path|resolve_directory", args,
                               {"main", access_policy::companion_origin}, record));
    if (!reply) return "no reply";
    EXPECT_TRUE(reply->ok) << args.dump() << ": " << reply->value.dump();
    return reply->value;
}

TEST(PortableOperations, TellHowTheProgramIsPackagedHere) {
    EXPECT_EQ(AppInfo::kestrone_companion().bundle_type, "deb");
}

TEST(PortableOperations, ResolveTheStandardFolders) {
    testing::TempFolder home;
    const std::string h = home.path().string();
    // setenv changes the whole process's environment, so later tests in the same process see these
    // values too.
    setenv("HOME", h.c_str(), 1);
    // With XDG_DATA_HOME unset, data falls back to HOME/.local/share. The relative XDG_CONFIG_HOME
    // is expected to be ignored in favour of HOME/.config, while the absolute XDG_CACHE_HOME is
    // used as given.
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("XDG_CACHE_HOME", "/var/cache/someone", 1);
    setenv("TMPDIR", "/scratch", 1);
    const std::pair<const char*, std::string> cases[] = {
        {"home", h},
        {"config", h + "/.config"},
        {"app_config", h + "/.config/kestrone.companion"},
        {"data", h + "/.local/share"},
        {"local_data", h + "/.local/share"},
        {"app_data", h + "/.local/share/kestrone.companion"},
        {"app_local_data", h + "/.local/share/kestrone.companion"},
        {"app_log", h + "/.local/share/kestrone.companion/logs"},
        {"cache", "/var/cache/someone"},
        {"app_cache", "/var/cache/someone/kestrone.companion"},
        {"temp", "/scratch"},
    };
    for (const auto& [directory, expected] : cases)
        EXPECT_EQ(resolve_directory({{"directory", directory}}), expected) << directory;
    // A "path" argument is appended and normalized: "x/../y/" collapses to "y" and the trailing
    // slash is dropped.
    EXPECT_EQ(resolve_directory({{"directory", "app_data"}, {"path", "x/../y/"}}),
              h + "/.local/share/kestrone.companion/y");
    EXPECT_FALSE(std::filesystem::exists(home / ".local")) << "resolving must create nothing";
}

}  // namespace
}  // namespace kestrone::shell_operations
