// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/win32.h"
#include "page/page_text.h"
#include "shell/webview_shell_win.h"
#include "text/text.h"

// The Win32 window and its messages, and the program's run around it: the
// window's thread is the one that runs the message loop.
namespace kestrone::shell {
namespace {

constexpr wchar_t window_class[] = L"KestroneCompanionWindow";
// The executable's icon group, by IDI_APPLICATION's number.
constexpr WORD icon_group = 32512;

}  // namespace

std::wstring wide(std::string_view utf8) {
    const std::optional<std::u16string> units = text::utf8_to_utf16(utf8);
    return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

std::string narrow(std::wstring_view units) {
    return text::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

std::string hresult_text(HRESULT result) { return win32::error_message(static_cast<DWORD>(result)); }

// A certificate in PEM, compared without its line breaks: the runtime's and a
// file's may wrap differently.
std::string pem_body(std::string_view pem) {
    std::string body;
    for (const char c : pem)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
    return body;
}

Result<Done> WebViewShell::open() {
    if (!context_.development_certificate.empty()) {
        std::ifstream file(context_.development_certificate, std::ios::binary);
        std::ostringstream pem;
        pem << file.rdbuf();
        if (!file || pem.str().empty())
            return Result<Done>::failure("cannot read the development certificate " +
                                         context_.development_certificate);
        development_pem_ = pem_body(pem.str());
        if (page::host_of(context_.companion_origin).empty())
            return Result<Done>::failure("the companion origin " + context_.companion_origin +
                                         " has no host");
    }
    Result<Done> made = make_window();
    if (!made.ok()) return made;
    events_ = std::make_shared<page::PageEventQueue>();
    events_->connect(
        [window = window_]() {
            // Fails once the window is gone, which drops nothing that matters.
            ::PostMessageW(window, events_waiting, 0, 0);
        },
        [window = window_](std::chrono::milliseconds after) {
            // A timer set again is the same timer, due at the new time.
            ::SetTimer(window, events_cadence_timer, static_cast<UINT>(after.count()), nullptr);
        },
        [this](std::vector<page::QueuedEvent> piece, page::PageEventQueue::PieceInFlight in_flight) {
            deliver_events(std::move(piece), std::move(in_flight));
        });
    // Before the window shows: a runtime that is missing outright ends it
    // unseen.
    create_environment();
    if (window_) show_window();
    return Result<Done>::success({});
}

Result<Done> WebViewShell::make_window() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = &WebViewShell::window_procedure;
    klass.hInstance = instance;
    klass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(icon_group));
    klass.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(icon_group), IMAGE_ICON,
                                                    ::GetSystemMetrics(SM_CXSMICON),
                                                    ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    klass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    klass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    klass.lpszClassName = window_class;
    // A second window in the same process (the tests) finds the class made.
    if (!::RegisterClassExW(&klass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return Result<Done>::failure("cannot register the window class: " +
                                     win32::error_message(::GetLastError()));

    const configuration::WindowSettings& settings = context_.configuration.window;
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    const std::wstring title = wide(settings.title);
    window_ = ::CreateWindowExW(0, window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!window_)
        return Result<Done>::failure("cannot create the window: " + win32::error_message(::GetLastError()));
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // The inner size in logical pixels, at the DPI of the monitor the system
    // placed the window on; the frame as the window really has it.
    dpi_ = runtime_.window_dpi(window_);
    RECT outer{};
    RECT client{};
    ::GetWindowRect(window_, &outer);
    ::GetClientRect(window_, &client);
    const int dpi = static_cast<int>(dpi_);
    ::SetWindowPos(
        window_, nullptr, 0, 0,
        ::MulDiv(settings.width, dpi, USER_DEFAULT_SCREEN_DPI) + (outer.right - outer.left) - client.right,
        ::MulDiv(settings.height, dpi, USER_DEFAULT_SCREEN_DPI) + (outer.bottom - outer.top) - client.bottom,
        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return Result<Done>::success({});
}

void WebViewShell::show_window() {
    const configuration::WindowSettings& settings = context_.configuration.window;
    if (!settings.visible) return;
    ::ShowWindow(window_, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    ::UpdateWindow(window_);
}

LRESULT CALLBACK WebViewShell::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) noexcept {
    auto* self = reinterpret_cast<WebViewShell*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    try {
        return self->handle_message(message, wparam, lparam);
    } catch (...) {
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

LRESULT WebViewShell::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_SIZE:
            fit_to_window();
            return 0;
        case WM_DPICHANGED: {
            dpi_ = LOWORD(wparam);
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                           suggested->right - suggested->left, suggested->bottom - suggested->top,
                           SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case events_waiting:
            events_->drain();
            return 0;
        case WM_TIMER:
            if (wparam != events_cadence_timer) return ::DefWindowProcW(window_, message, wparam, lparam);
            ::KillTimer(window_, events_cadence_timer);
            events_->drain();
            return 0;
        case folder_chooser_waiting:
            show_folder_chooser();
            return 0;
        case target_waiting:
            open_next_target();
            return 0;
        case WM_MOVE:
            // Where the page's pop-ups appear (drop-downs, date pickers, the
            // input method's window) follows from this.
            if (controller_) controller_->NotifyParentWindowPositionChanged();
            return 0;
        case WM_SETFOCUS:
            // The window takes the keyboard focus when it starts and whenever
            // it is switched to; typing is for the page.
            focus_web_view();
            return 0;
        case WM_ACTIVATE:
            // Straight into the web view, not by way of the window's own focus.
            if (controller_ && LOWORD(wparam) != WA_INACTIVE && HIWORD(wparam) == 0) {
                focus_web_view();
                return 0;
            }
            return ::DefWindowProcW(window_, message, wparam, lparam);
        case WM_DESTROY: {
            // Workers that outlive the window emit into nothing from here on.
            events_->close();
            // Nobody is left to hear of them.
            opens_waiting_.clear();
            close_web_view();
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            window_ = nullptr;
            if (on_closed_) on_closed_();
            return 0;
        }
        default:
            return ::DefWindowProcW(window_, message, wparam, lparam);
    }
}

// The web view fills the client area; before it exists, that is still its place.
RECT WebViewShell::web_view_bounds() const {
    RECT bounds{};
    if (!controller_ || FAILED(controller_->get_Bounds(&bounds))) ::GetClientRect(window_, &bounds);
    return bounds;
}

void WebViewShell::fit_to_window() {
    if (!controller_) return;
    RECT client{};
    ::GetClientRect(window_, &client);
    controller_->put_Bounds(client);
}

void WebViewShell::focus_web_view() {
    if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViewShell::fail(std::string message, bool runtime_missing) {
    if (failure_.empty()) {
        failure_ = std::move(message);
        runtime_missing_ = runtime_missing;
    }
    if (window_) ::DestroyWindow(window_);
}

Result<std::unique_ptr<WebViewWindow>> WebViewWindow::open(ApplicationContext context, page::UrlOpener opener,
                                                           WebViewRuntime& runtime,
                                                           std::function<void()> on_closed) {
    auto shell =
        std::make_unique<WebViewShell>(std::move(context), std::move(opener), runtime, std::move(on_closed));
    Result<Done> opened = shell->open();
    if (!opened.ok()) return Result<std::unique_ptr<WebViewWindow>>::failure(opened.error());
    return Result<std::unique_ptr<WebViewWindow>>::success(
        std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(shell))));
}

WebViewWindow::WebViewWindow(std::unique_ptr<WebViewShell> shell) : shell_(std::move(shell)) {}
WebViewWindow::~WebViewWindow() = default;
HWND WebViewWindow::handle() const { return shell_->handle(); }
events::AppHandle WebViewWindow::events() const { return shell_->events(); }
const std::string& WebViewWindow::failure() const { return shell_->failure(); }
bool WebViewWindow::runtime_missing() const { return shell_->runtime_missing(); }

namespace {

// A person started the program when standard error leads nowhere; a script
// that redirects it reads the message there and gets no box to wait on.
bool standard_error_redirected() {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetFileType(error) != FILE_TYPE_UNKNOWN;
}

Result<Done> missing_runtime(const std::string& message) {
    if (!standard_error_redirected())
        ::MessageBoxW(nullptr, wide(message).c_str(), L"Kestrone Companion", MB_OK | MB_ICONERROR);
    return Result<Done>::failure(message);
}

// Set before start-up, read once by it: a plain pointer, so that nothing of
// it is torn down at the end.
WebViewRuntimeLoader runtime_loader = nullptr;

}  // namespace

void use_webview_runtime_loader(WebViewRuntimeLoader loader) { runtime_loader = loader; }

WindowRunEnd run_webview_application(ApplicationContext context, page::UrlOpener opener,
                                     WebViewRuntime& runtime) {
    // Per-monitor DPI from the code, where the manifest leaves it; a system
    // that refuses it (Wine) shows the window scaled by the system instead.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return {"COM cannot start: " + hresult_text(com)};
    Result<std::unique_ptr<WebViewWindow>> window =
        WebViewWindow::open(std::move(context), std::move(opener), runtime, []() { ::PostQuitMessage(0); });
    if (!window.ok()) return {window.error()};
    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    // The process ends from here without tearing COM down under a worker.
    return {window.value()->failure(), window.value()->runtime_missing()};
}

Result<Done> ApplicationBuilder::run(ApplicationContext context) {
    if (!url_opener_) {
        Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
        if (!opener.ok()) return Result<Done>::failure(opener.error());
        url_opener_ = std::move(opener.value());
    }
    Result<std::unique_ptr<WebViewRuntime>> runtime =
        (runtime_loader ? runtime_loader : &load_webview_runtime)();
    // No loader, or one without the entry point: the runtime is not installed.
    if (!runtime.ok()) return missing_runtime(runtime.error());
    const WindowRunEnd end =
        run_webview_application(std::move(context), std::move(*url_opener_), *runtime.value());
    if (end.runtime_missing) return missing_runtime(end.failure);
    if (!end.failure.empty()) return Result<Done>::failure(end.failure);
    return Result<Done>::success({});
}

}  // namespace kestrone::shell
