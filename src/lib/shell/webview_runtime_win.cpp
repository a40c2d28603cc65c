// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include "common/win32.h"
#include "shell/webview_window_win.h"
#include "text/text.h"

namespace kestrone::shell {
namespace {

// The loader's one entry point that we call, typed as the SDK declares it.
using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);

class LoaderRuntime final : public WebViewRuntime {
public:
    LoaderRuntime(HMODULE library, CreateEnvironment create) : library_(library), create_(create) {}
    ~LoaderRuntime() override { ::FreeLibrary(library_); }
    LoaderRuntime(const LoaderRuntime&) = delete;
    LoaderRuntime& operator=(const LoaderRuntime&) = delete;

    HRESULT create_environment(const wchar_t* user_data_folder, ICoreWebView2EnvironmentOptions* options,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) override {
        return create_(nullptr, user_data_folder, options, done);
    }

private:
    HMODULE library_;
    CreateEnvironment create_;
};

}  // namespace

std::string missing_runtime_message(const std::string& detail) {
    return "Kestrone Companion needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
           "computer (" +
           detail +
           "). Windows 11 has it already; for Windows 10, get the \"Evergreen\" runtime from "
           "https://developer.microsoft.com/microsoft-edge/webview2/ and start the program again.";
}

Result<Done> WebViewRuntime::open_outside(const std::wstring& target) {
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    // Done before the call returns, so that nothing runs after the window
    // that asked for it may have gone.
    request.fMask = SEE_MASK_NOASYNC;
    request.lpVerb = L"open";
    request.lpFile = target.c_str();
    request.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&request))
        return Result<Done>::failure("the target could not be opened: " +
                                     win32::error_message(::GetLastError()));
    return Result<Done>::success({});
}

UINT WebViewRuntime::window_dpi(HWND window) { return ::GetDpiForWindow(window); }

Result<std::unique_ptr<WebViewRuntime>> load_webview_runtime() {
    using Loaded = Result<std::unique_ptr<WebViewRuntime>>;
    // Only beside the program or from the system: a loader planted in the
    // current folder or on PATH would run as us.
    HMODULE library = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library)
        return Loaded::failure(missing_runtime_message("WebView2Loader.dll cannot be loaded: " +
                                                       win32::error_message(::GetLastError())));
    auto create = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(::GetProcAddress(library, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!create) {
        const DWORD error = ::GetLastError();
        ::FreeLibrary(library);
        return Loaded::failure(missing_runtime_message("WebView2Loader.dll has no environment entry point: " +
                                                       win32::error_message(error)));
    }
    return Loaded::success(std::make_unique<LoaderRuntime>(library, create));
}

Result<std::wstring> user_data_folder(const std::string& identifier) {
    PWSTR raw = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> local(raw, &::CoTaskMemFree);
    if (FAILED(found) || !raw)
        return Result<std::wstring>::failure("the local application data folder is unknown: " +
                                             win32::error_message(static_cast<DWORD>(found)));
    const std::optional<std::u16string> name = text::utf8_to_utf16(identifier);
    if (!name) return Result<std::wstring>::failure("the application identifier is not UTF-8");
    return Result<std::wstring>::success(std::wstring(raw) + L"\\" +
                                         std::wstring(name->begin(), name->end()) + L"\\WebView2");
}

}  // namespace kestrone::shell
