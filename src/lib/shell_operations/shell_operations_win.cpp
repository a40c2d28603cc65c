#if !defined(_WIN32)
static_assert(false, "shell_operations_win.cpp builds on Windows only; other systems have their own file");
#endif

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "shell_operations/shell_operations.h"

namespace kestrone::shell_operations {

namespace {

using std::filesystem::path;

// The user's known folder where it is now; the text is freed whether the call
// worked or not.
std::optional<path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR text = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
    std::optional<path> folder;
    if (result == S_OK) folder = path(std::wstring(text, static_cast<std::size_t>(::lstrlenW(text))));
    ::CoTaskMemFree(text);
    return folder;
}

std::optional<path> temp_folder() {
    std::wstring text(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(text.size()), text.data());
    if (length == 0 || length >= text.size()) return std::nullopt;
    text.resize(length);
    return path(text);
}

}  // namespace

AppInfo AppInfo::kestrone_companion() {
    return {"Kestrone Companion", "0.6.0", "kestrone.companion", "msi", "0.6.0"};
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
    *folder /= path(std::string(identifier));
    if (kind == "log") *folder /= "logs";
    return folder;
}

}  // namespace kestrone::shell_operations
