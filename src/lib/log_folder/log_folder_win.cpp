#if !defined(_WIN32)
static_assert(false,
              "log_folder_win.cpp builds on Windows only; other systems have their own log_folder_*.cpp");
#endif

#include "log_folder/log_folder_win.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <exception>
#include <filesystem>
#include <string_view>

#include "files/files.h"
#include "log_folder/log_folder.h"

namespace kestrone::log_folder {

namespace {

constexpr std::wstring_view game_folder = L"Star Wars - The Old Republic";
constexpr std::wstring_view logs_folder = L"CombatLogs";

void append(std::wstring& path, std::wstring_view component) {
    if (path.empty() || (path.back() != L'\\' && path.back() != L'/')) path += L'\\';
    path += component;
}

// Sole owner of the text SHGetKnownFolderPath hands back. It must be freed
// whether the call worked or not, and may be null.
class KnownFolderText {
public:
    KnownFolderText() = default;
    KnownFolderText(const KnownFolderText&) = delete;
    KnownFolderText& operator=(const KnownFolderText&) = delete;
    ~KnownFolderText() { ::CoTaskMemFree(text_); }

    PWSTR* out() { return &text_; }
    std::wstring copy() const { return std::wstring(text_, static_cast<std::size_t>(::lstrlenW(text_))); }

private:
    PWSTR text_ = nullptr;
};

// This user's Documents folder where it is now (it may have been redirected).
std::optional<std::wstring> documents_folder() {
    KnownFolderText documents;
    if (::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, documents.out()) != S_OK) return std::nullopt;
    return documents.copy();
}

}  // namespace

std::wstring logs_below_documents(std::wstring documents) {
    append(documents, game_folder);
    append(documents, logs_folder);
    return documents;
}

std::optional<std::string> get_swtor_log_folder() {
    try {
        std::optional<std::wstring> documents = documents_folder();
        if (!documents) return std::nullopt;
        const std::filesystem::path logs(logs_below_documents(std::move(*documents)));
        if (files::is_directory(logs)) return files::path_text(logs);
    } catch (const std::exception&) {
        // Out of memory: the user can still choose the folder by hand.
    }
    return std::nullopt;
}

}  // namespace kestrone::log_folder
