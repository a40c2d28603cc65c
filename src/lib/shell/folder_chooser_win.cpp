// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
#include <shobjidl.h>
// clang-format on

#include "common/win32.h"
#include "shell/com_win.h"
#include "shell/webview_shell_win.h"

// The folder chooser that a page opens with pick_swtor_log_folder.
namespace kestrone::shell {

using bridge::FolderChoice;

FolderChoice WebViewRuntime::choose_folder(HWND owner,
                                           const std::optional<std::filesystem::path>& start_folder,
                                           const std::wstring& title) {
    com::Ptr<IFileOpenDialog> dialog;
    HRESULT result = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()));
    if (FAILED(result))
        return FolderChoice::failure("the folder chooser cannot be shown: " + hresult_text(result));
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Only a folder that the file system has: a library or a phone's storage
    // is no place that a log can be read from.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(title.c_str());
    if (start_folder) {
        com::Ptr<IShellItem> folder;
        if (SUCCEEDED(::SHCreateItemFromParsingName(start_folder->c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(folder.put()))))
            dialog->SetFolder(folder.get());
    }
    result = dialog->Show(owner);
    if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return FolderChoice::success(std::nullopt);
    if (FAILED(result)) return FolderChoice::failure("the folder chooser failed: " + hresult_text(result));
    com::Ptr<IShellItem> chosen;
    com::TaskString path;
    result = dialog->GetResult(chosen.put());
    if (SUCCEEDED(result)) result = chosen->GetDisplayName(SIGDN_FILESYSPATH, path.put());
    if (FAILED(result) || path.view().empty())
        return FolderChoice::failure("the chosen folder is not on this computer's file system");
    return FolderChoice::success(std::filesystem::path(std::wstring(path.view())));
}

bridge::ChooserOpening WebViewShell::pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                                 std::string_view title,
                                                 std::function<void(FolderChoice)> chosen) {
    if (!window_) return bridge::ChooserOpening::no_window;
    if (folder_chosen_) return bridge::ChooserOpening::already_open;
    // The page's message is being handled now; the chooser's modal loop
    // must not run inside that handler.
    if (!::PostMessageW(window_, folder_chooser_waiting, 0, 0)) {
        chosen(FolderChoice::failure("the folder chooser cannot be shown: " +
                                     win32::error_message(::GetLastError())));
        return bridge::ChooserOpening::opened;
    }
    folder_chosen_ = std::move(chosen);
    chooser_start_ = start_folder;
    chooser_title_ = wide(title);
    return bridge::ChooserOpening::opened;
}

void WebViewShell::show_folder_chooser() {
    if (!folder_chosen_ || !window_) return;
    FolderChoice choice = runtime_.choose_folder(window_, chooser_start_, chooser_title_);
    std::function<void(FolderChoice)> chosen = std::exchange(folder_chosen_, nullptr);
    // Closed while the chooser was open (its loop ran the close): the page
    // that asked has gone with the window.
    if (!window_) return;
    chosen(std::move(choice));
}

}  // namespace kestrone::shell
