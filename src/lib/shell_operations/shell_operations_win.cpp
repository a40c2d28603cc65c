/*
 * Finds the Windows standard folders through the shell's known folders. home is the profile
 * folder; config and data use roaming app data; local_data, cache and app_log use local app data;
 * temp comes from GetTempPathW. App-prefixed names get the identifier appended, and app_log gets
 * "logs" as well.
 */
#if !defined(_WIN32)
static_assert(false, "shell_operations_win.cpp builds on Windows only; other systems have their own file");
#endif

#include <string>
#include <utility>

#include "common/known_folder_win.h"
#include "shell_operations/shell_operations.h"

namespace kestrone::shell_operations {

namespace {

using std::filesystem::path;

std::optional<path> known_folder(REFKNOWNFOLDERID id) {
    std::optional<std::wstring> folder = win32::known_folder(id);
    if (!folder) return std::nullopt;
    return path(std::move(*folder));
}

std::optional<path> temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
    // A zero length is a failure, and a length above MAX_PATH + 1 means the path did not fit the
    // buffer; both give no folder.
    if (length == 0 || length > MAX_PATH + 1) return std::nullopt;
    path folder(std::wstring(buffer, length));
    // The system's answer ends in a backslash; the other folders do not.
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder;
}

}  // namespace

// No installer is chosen for Windows yet, so the kind is left empty.
AppInfo AppInfo::kestrone_companion() {
    return {"Kestrone Companion", "0.6.0", "kestrone.companion", "", "0.6.0"};
}

std::optional<path> standard_folder(std::string_view name, std::string_view identifier) {
    if (name == "home") return known_folder(FOLDERID_Profile);
    if (name == "temp") return temp_folder();

    const bool for_app = name.starts_with("app_");
    const std::string_view kind = for_app ? name.substr(4) : name;
    std::optional<path> folder;
    if (kind == "config" || kind == "data") {
        folder = known_folder(FOLDERID_RoamingAppData);
    } else if (kind == "local_data" || kind == "cache" || (kind == "log" && for_app)) {
        folder = known_folder(FOLDERID_LocalAppData);
    } else {
        return std::nullopt;
    }
    if (!folder || !for_app) return folder;
    *folder /= path(std::u8string(identifier.begin(), identifier.end()));
    if (kind == "log") *folder /= "logs";
    return folder;
}

}  // namespace kestrone::shell_operations
