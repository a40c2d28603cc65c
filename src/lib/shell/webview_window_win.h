#pragma once

// Windows only: the window "main" with a WebView2 web view.
#include <webview2_sdk.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/page_request.h"
#include "common/result.h"
#include "events/events.h"
#include "page/window_reads.h"
#include "shell/shell.h"

namespace kestrone::shell {

// Where the window gets its web engine from. The program's runtime loads
// Microsoft's WebView2Loader.dll; the tests hand in one of their own.
class WebViewRuntime {
public:
    virtual ~WebViewRuntime() = default;
    // CreateCoreWebView2EnvironmentWithOptions: the completion comes through
    // the message loop of the calling thread.
    virtual HRESULT create_environment(const wchar_t* user_data_folder,
                                       ICoreWebView2EnvironmentOptions* options,
                                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) = 0;
    // Hands a target that the open-target pattern let through to the
    // desktop's default handler. The window's thread.
    virtual Result<Done> open_outside(const std::wstring& target);
    // The DPI of the window just made, which its first size follows; later
    // changes come with WM_DPICHANGED. The system's, unless a test says.
    virtual UINT window_dpi(HWND window);
    // The system's folder chooser (IFileOpenDialog), modal for `owner`,
    // starting in `start_folder` when there is one; returns once it has
    // closed. It runs a modal message loop, so never inside a handler of the
    // web view's. The window's thread.
    virtual bridge::FolderChoice choose_folder(HWND owner,
                                               const std::optional<std::filesystem::path>& start_folder,
                                               const std::wstring& title);
};

// Where the program's start-up gets its runtime: load_webview_runtime, unless
// a test program that runs the same start-up has put its own loader here
// before starting. Main thread only.
using WebViewRuntimeLoader = Result<std::unique_ptr<WebViewRuntime>> (*)();
void use_webview_runtime_loader(WebViewRuntimeLoader loader);

// WebView2Loader.dll beside the program (or in System32), never from the
// current folder or PATH. Fails with a message for a person when it is missing.
Result<std::unique_ptr<WebViewRuntime>> load_webview_runtime();

// What a person reads when the runtime or its loader is missing.
std::string missing_runtime_message(const std::string& detail);

// The profile folder: %LOCALAPPDATA%\<identifier>\WebView2, so that cookies
// and storage outlive the run wherever the program is installed.
Result<std::wstring> user_data_folder(const std::string& identifier);

// The window as a page may read it, from Win32, in physical pixels.
class Win32WindowFacts final : public page::WindowFacts {
public:
    // `dpi` is the window's as it was last told; `web_view` the web view's
    // bounds in the client area.
    Win32WindowFacts(HWND window, UINT dpi, RECT web_view)
        : window_(window), dpi_(dpi), web_view_(web_view) {}
    std::string title() override;
    double scale_factor() override;
    page::PixelArea inner_area() override;
    page::PixelArea outer_area() override;
    bool has(page::WindowFlag flag) override;
    bool dark_theme() override;
    std::optional<page::MonitorFacts> current_monitor() override;
    std::optional<page::MonitorFacts> primary_monitor() override;
    std::vector<page::MonitorFacts> monitors() override;
    std::optional<page::MonitorFacts> monitor_at(page::PixelPosition point) override;
    page::PixelPosition cursor_position() override;
    page::PixelArea web_view_area() override;

private:
    HWND window_;
    UINT dpi_;
    RECT web_view_;
};

class WebViewShell;

// The window "main" and its web view, opened on the calling thread, which
// must run a message loop (run_message_loop, or a test's own) for it to work.
class WebViewWindow {
public:
    // Opens the window and starts making the web view; the start page follows
    // once the runtime has completed. `on_closed` runs when the window goes.
    static Result<std::unique_ptr<WebViewWindow>> open(ApplicationContext context, page::UrlOpener opener,
                                                       WebViewRuntime& runtime,
                                                       std::function<void()> on_closed);
    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    HWND handle() const;
    // Where events for the page go, from any thread.
    events::AppHandle events() const;
    // A failure that ended the window before it showed a page (the runtime
    // missing, or failing to make the web view); empty while all is well.
    const std::string& failure() const;
    // Whether that failure is the runtime missing: the environment call
    // found none, at once or in its completion.
    bool runtime_missing() const;

private:
    explicit WebViewWindow(std::unique_ptr<WebViewShell> shell);
    std::unique_ptr<WebViewShell> shell_;
};

// How the window's run ended: closed (no failure), or unable to start.
struct WindowRunEnd {
    std::string failure;
    bool runtime_missing = false;
};

// Opens the window with `runtime` and runs the message loop until the window
// is closed: what ApplicationBuilder::run does with the installed runtime.
WindowRunEnd run_webview_application(ApplicationContext context, page::UrlOpener opener,
                                     WebViewRuntime& runtime);

}  // namespace kestrone::shell
