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

// Sole owner of the text SHGetKnownFolderPath hands back, which must be freed
// whether the call worked or not.
class KnownFolderText {
public:
    KnownFolderText() = default;
    KnownFolderText(const KnownFolderText&) = delete;
    KnownFolderText& operator=(const KnownFolderText&) = delete;
    ~KnownFolderText() { ::CoTaskMemFree(text_); }

    PWSTR* out() { return &text_; }
    PWSTR get() const { return text_; }

private:
    PWSTR text_ = nullptr;
};

std::optional<path> known_folder(REFKNOWNFOLDERID id) {
    KnownFolderText text;
    if (::SHGetKnownFolderPath(id, 0, nullptr, text.out()) != S_OK || text.get() == nullptr)
        return std::nullopt;
    return path(std::wstring(text.get(), static_cast<std::size_t>(::lstrlenW(text.get()))));
}

std::optional<path> temp_folder() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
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
