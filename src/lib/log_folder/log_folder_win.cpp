#if !defined(_WIN32)
static_assert(false,
              "log_folder_win.cpp builds on Windows only; other systems have their own log_folder_*.cpp");
#endif

#include "log_folder/log_folder_win.h"

#include <exception>
#include <filesystem>
#include <string_view>

#include "common/known_folder_win.h"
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

// This user's Documents folder where it is now (it may have been redirected).
std::optional<std::wstring> documents_folder() { return win32::known_folder(FOLDERID_Documents); }

}  // namespace

std::wstring logs_below_documents(std::wstring documents) {
    append(documents, game_folder);
    append(documents, logs_folder);
    return documents;
}

std::optional<std::filesystem::path> find_swtor_log_folder() {
    try {
        std::optional<std::wstring> documents = documents_folder();
        if (!documents) return std::nullopt;
        std::filesystem::path logs(logs_below_documents(std::move(*documents)));
        if (files::is_directory(logs)) return logs;
    } catch (const std::exception&) {
        // Out of memory: the user can still choose the folder by hand.
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_documents_folder() {
    try {
        std::optional<std::wstring> documents = documents_folder();
        if (documents && files::is_directory(*documents)) return std::filesystem::path(*documents);
    } catch (const std::exception&) {
        // Out of memory: the chooser starts where the system likes.
    }
    return std::nullopt;
}

}  // namespace kestrone::log_folder
