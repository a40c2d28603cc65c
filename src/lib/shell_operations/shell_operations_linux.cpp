/*
 * Finds the Linux standard folders. Environment variables come first but count only when they hold
 * an absolute path; next comes the home folder, which falls back from HOME to the account entry
 * from own_account. standard_folder maps each name onto an XDG variable and its usual place below
 * home. For "app_" names it appends the identifier, and "logs" as well for app_log. This build's
 * AppInfo is also defined here.
 */
#if !defined(__linux__)
static_assert(false, "shell_operations_linux.cpp builds on Linux only; other systems have their own file");
#endif

#include <cstdlib>

#include "common/own_account_linux.h"
#include "shell_operations/shell_operations.h"

namespace kestrone::shell_operations {

namespace {

using std::filesystem::path;

// A relative folder in the environment would make the answer depend on the
// working folder, so such a value counts as unset, as the XDG rules say.
std::optional<path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value also fails the check, because its first character is the terminator.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return path(value);
}

std::optional<path> home_folder() {
    if (auto home = absolute_env("HOME")) return home;
    const std::optional<OwnAccount> account = own_account();
    // The account's home must be absolute too; without either, every folder built from home is
    // unknown.
    if (!account || !account->home.starts_with('/')) return std::nullopt;
    return path(account->home);
}

std::optional<path> xdg_folder(const char* variable, const char* below_home) {
    if (auto folder = absolute_env(variable)) return folder;
    if (auto home = home_folder()) return *home / below_home;
    return std::nullopt;
}

}  // namespace

AppInfo AppInfo::kestrone_companion() {
    return {"Kestrone Companion", "0.6.0", "kestrone.companion", "deb", "0.6.0"};
}

std::optional<path> standard_folder(std::string_view name, std::string_view identifier) {
    if (name == "home") return home_folder();
    // temp always has an answer: an unset or relative TMPDIR gives "/tmp".
    if (name == "temp") return absolute_env("TMPDIR").value_or(path("/tmp"));

    const bool for_app = name.starts_with("app_");
    const std::string_view kind = for_app ? name.substr(4) : name;
    std::optional<path> folder;
    if (kind == "config") {
        folder = xdg_folder("XDG_CONFIG_HOME", ".config");
    } else if (kind == "data" || kind == "local_data") {
        folder = xdg_folder("XDG_DATA_HOME", ".local/share");
    } else if (kind == "cache") {
        folder = xdg_folder("XDG_CACHE_HOME", ".cache");
    } else if (kind == "log" && for_app) {
        folder = xdg_folder("XDG_DATA_HOME", ".local/share");
    } else {
        return std::nullopt;
    }
    if (!folder || !for_app) return folder;
    *folder /= path(std::string(identifier));
    // With no XDG_DATA_HOME, app_log for identifier "kestrone.companion" gives
    // $HOME/.local/share/kestrone.companion/logs.
    if (kind == "log") *folder /= "logs";
    return folder;
}

}  // namespace kestrone::shell_operations
