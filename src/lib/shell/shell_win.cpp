// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include "bridge/page_request.h"
#include "common/win32.h"
#include "shell/built_in_pages.h"
#include "shell/com_win.h"
#include "shell/page_document.h"
#include "shell/page_text.h"
#include "shell/webview_window_win.h"
#include "shell_operations/shell_operations.h"
#include "text/text.h"

namespace kestrone::embedded {
extern const unsigned char bridge_relay_win_js[];
extern const std::size_t bridge_relay_win_js_size;
}  // namespace kestrone::embedded

// A COM interface has no virtual destructor: its objects end through
// Release, which ends in a destructor of their own.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrone::shell {
namespace {

using bridge::CommandReply;
using nlohmann::json;

constexpr wchar_t window_class[] = L"KestroneCompanionWindow";
constexpr UINT events_waiting = WM_APP + 1;
// The executable's icon group, by IDI_APPLICATION's number.
constexpr WORD icon_group = 32512;
constexpr wchar_t local_scheme[] = L"kestrone";
constexpr wchar_t local_pages[] = L"kestrone://localhost/*";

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

// The options that the environment is made with: the program's own scheme,
// registered before the environment exists.
class SchemeRegistration final
    : public com::Object<ICoreWebView2CustomSchemeRegistration, IID_ICoreWebView2CustomSchemeRegistration> {
public:
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return com::task_copy(local_scheme, name);
    }
    // Secure, so that the start page is a secure context like the service;
    // with an authority, so that its origin is kestrone://localhost.
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override { return boolean(secure); }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (!count || !origins) return E_POINTER;
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
        return boolean(authority);
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

private:
    static HRESULT boolean(BOOL* out) {
        if (!out) return E_POINTER;
        *out = TRUE;
        return S_OK;
    }
};

class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                 public ICoreWebView2EnvironmentOptions4 {
public:
    EnvironmentOptions()
        : scheme_(com::Ptr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ICoreWebView2EnvironmentOptions)
            *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        else if (iid == IID_ICoreWebView2EnvironmentOptions4)
            *out = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return com::task_copy(L"", value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return com::task_copy(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    // The runtime must have every interface of the SDK we were built with.
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return com::task_copy(L"144.0.3719.77", value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (!allow) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (!count || !registrations) return E_POINTER;
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            ::CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (!list) return E_OUTOFMEMORY;
        list[0] = scheme_.get();
        list[0]->AddRef();
        *count = 1;
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                           ICoreWebView2CustomSchemeRegistration**) override {
        return E_NOTIMPL;
    }

private:
    virtual ~EnvironmentOptions() = default;
    std::atomic<ULONG> references_{1};
    com::Ptr<ICoreWebView2CustomSchemeRegistration> scheme_;
};

std::string navigation_failure_reason(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    switch (status) {
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
            return "the service's certificate is not one this program can trust, so no connection was made";
        case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
            return "the service's name could not be found";
        case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
            return "the service did not accept the connection";
        case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
            return "the service did not answer in time";
        case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
        case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
            return "the connection was lost";
        default:
            return "the page could not be loaded (error " + std::to_string(static_cast<int>(status)) + ")";
    }
}

bool is_certificate_error(COREWEBVIEW2_WEB_ERROR_STATUS status) {
    return navigation_failure_reason(status).starts_with("the service's certificate");
}

}  // namespace

// Everything of the window's on its thread: the Win32 window, the web view and
// what it shows. Only the event queue is shared with other threads.
class WebViewShell final : public bridge::ShellOperations {
public:
    WebViewShell(ApplicationContext context, UrlOpener opener, WebViewRuntime& runtime,
                 std::function<void()> on_closed)
        : context_(std::move(context)),
          opener_(std::move(opener)),
          runtime_(runtime),
          on_closed_(std::move(on_closed)) {}

    ~WebViewShell() override {
        close_web_view();
        if (window_) {
            ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            ::DestroyWindow(window_);
        }
        if (events_) events_->close();
    }
    WebViewShell(const WebViewShell&) = delete;
    WebViewShell& operator=(const WebViewShell&) = delete;

    Result<Done> open();

    HWND handle() const { return window_; }
    events::AppHandle events() const { return events_; }
    const std::string& failure() const { return failure_; }
    bool runtime_missing() const { return runtime_missing_; }

    bool run(std::string_view operation, const json& args, const access_policy::RequestSource& source,
             std::function<void(CommandReply)>& reply) override;

private:
    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM) noexcept;
    LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);

    Result<Done> make_window();
    void show_window();
    void create_environment();
    void environment_failed(HRESULT result);
    HRESULT environment_created(HRESULT result, ICoreWebView2Environment* environment);
    HRESULT controller_created(HRESULT result, ICoreWebView2Controller* controller);
    Result<Done> set_up_web_view();
    void subscribe();
    void close_web_view();
    void fail(std::string message, bool runtime_missing = false);
    void fit_to_window();
    RECT web_view_bounds() const;

    void serve_built_in_page(ICoreWebView2WebResourceRequestedEventArgs* args);
    void receive_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void attach_frame(ICoreWebView2Frame* frame);
    void refuse_frame_message(ICoreWebView2Frame* frame, ICoreWebView2WebMessageReceivedEventArgs* args);
    void new_document();
    void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void show_error_page(const std::string& address, const std::string& reason);
    void deliver_events(std::vector<QueuedEvent> piece, PageEventQueue::PieceInFlight in_flight);
    void open_target(const std::string& target, std::function<void(CommandReply)>& reply);
    std::string current_source() const;

    ApplicationContext context_;
    UrlOpener opener_;
    WebViewRuntime& runtime_;
    std::function<void()> on_closed_;
    shell_operations::PortableOperations portable_operations_;
    std::shared_ptr<PageEventQueue> events_;
    std::string development_pem_;

    HWND window_ = nullptr;
    // The DPI the window was last told of: its logical pixels' size.
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    com::Ptr<ICoreWebView2Environment> environment_;
    com::Ptr<ICoreWebView2Controller> controller_;
    com::Ptr<ICoreWebView2_22> web_view_;
    // Undoes each subscription to the web view and its frames.
    std::vector<std::function<void()>> unsubscribe_;
    struct AttachedFrame {
        com::Ptr<ICoreWebView2Frame> frame;
        std::vector<std::function<void()>> unsubscribe;
    };
    std::list<AttachedFrame> frames_;

    PageDocument document_;
    // Pieces of events posted to the document and not yet taken by its relay,
    // by number; they go with the document.
    std::map<std::uint64_t, PageEventQueue::PieceInFlight> pieces_posted_;
    std::uint64_t last_piece_ = 0;
    std::string navigating_to_;
    bool next_document_is_offline_page_ = false;
    int failed_attempts_ = 0;
    std::string failure_;
    bool runtime_missing_ = false;
};

Result<Done> WebViewShell::open() {
    if (!context_.development_certificate.empty()) {
        std::ifstream file(context_.development_certificate, std::ios::binary);
        std::ostringstream pem;
        pem << file.rdbuf();
        if (!file || pem.str().empty())
            return Result<Done>::failure("cannot read the development certificate " +
                                         context_.development_certificate);
        development_pem_ = pem_body(pem.str());
        if (host_of(context_.companion_origin).empty())
            return Result<Done>::failure("the companion origin " + context_.companion_origin +
                                         " has no host");
    }
    Result<Done> made = make_window();
    if (!made.ok()) return made;
    events_ = std::make_shared<PageEventQueue>();
    events_->connect(
        [window = window_]() {
            // Fails once the window is gone, which drops nothing that matters.
            ::PostMessageW(window, events_waiting, 0, 0);
        },
        [this](std::vector<QueuedEvent> piece, PageEventQueue::PieceInFlight in_flight) {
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
        case WM_DESTROY: {
            // Workers that outlive the window emit into nothing from here on.
            events_->close();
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

void WebViewShell::fail(std::string message, bool runtime_missing) {
    if (failure_.empty()) {
        failure_ = std::move(message);
        runtime_missing_ = runtime_missing;
    }
    if (window_) ::DestroyWindow(window_);
}

// Fails the window when the runtime refuses at once.
void WebViewShell::create_environment() {
    Result<std::wstring> folder = user_data_folder(context_.configuration.identity.identifier);
    if (!folder.ok()) {
        fail(folder.error());
        return;
    }
    const auto options = com::Ptr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions);
    auto done = com::callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* environment) {
            return environment_created(result, environment);
        });
    const HRESULT started = runtime_.create_environment(folder.value().c_str(), options.get(), done.get());
    if (FAILED(started)) environment_failed(started);
}

// The loader says that there is no runtime with this one result, whether the
// call returns it or its completion brings it.
void WebViewShell::environment_failed(HRESULT result) {
    if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        fail(missing_runtime_message("no runtime was found"), true);
    else
        fail("the WebView2 runtime cannot start: " + hresult_text(result));
}

HRESULT WebViewShell::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (!window_) return S_OK;  // closed meanwhile
    if (FAILED(result) || !environment) {
        environment_failed(FAILED(result) ? result : E_POINTER);
        return S_OK;
    }
    environment_ = com::Ptr<ICoreWebView2Environment>::share(environment);
    auto done = com::callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [this](HRESULT created, ICoreWebView2Controller* controller) {
            return controller_created(created, controller);
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(window_, done.get());
    if (FAILED(started)) fail("the web view cannot be created: " + hresult_text(started));
    return S_OK;
}

HRESULT WebViewShell::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    // The window closed while the web view was being made: a normal end.
    if (result == E_ABORT || !window_) return S_OK;
    if (FAILED(result) || !controller) {
        fail("the web view cannot be created: " + hresult_text(result));
        return S_OK;
    }
    controller_ = com::Ptr<ICoreWebView2Controller>::share(controller);
    Result<Done> ready = set_up_web_view();
    if (!ready.ok()) fail(ready.error());
    return S_OK;
}

Result<Done> WebViewShell::set_up_web_view() {
    com::Ptr<ICoreWebView2> base;
    if (FAILED(controller_->get_CoreWebView2(base.put())) || !base)
        return Result<Done>::failure("the web view cannot be created: the controller has none");
    web_view_ = base.query<ICoreWebView2_22>(IID_ICoreWebView2_22);
    if (!web_view_)
        return Result<Done>::failure(
            "the installed WebView2 runtime is too old for this program: update Microsoft Edge WebView2");

    com::Ptr<ICoreWebView2Settings> settings;
    if (FAILED(web_view_->get_Settings(settings.put())) || !settings)
        return Result<Done>::failure("the web view's settings cannot be read");
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(context_.developer_tools);
    settings->put_AreDefaultContextMenusEnabled(context_.developer_tools);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    // Our offline page instead of the engine's.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    const auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3);
    if (!keys) return Result<Done>::failure("the installed WebView2 runtime is too old for this program");
    // Reload, find, print, zoom and F12 stay with the page's own keys.
    keys->put_AreBrowserAcceleratorKeysEnabled(context_.developer_tools);

    // Only documents of our own origin, from the built-in page table.
    if (FAILED(web_view_->AddWebResourceRequestedFilterWithRequestSourceKinds(
            local_pages, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT)))
        return Result<Done>::failure("the built-in pages cannot be served");
    subscribe();

    const std::string relay(reinterpret_cast<const char*>(embedded::bridge_relay_win_js),
                            embedded::bridge_relay_win_js_size);
    const std::wstring scripts[] = {wide(context_.page_interface_script),
                                    wide(context_.link_interception_script), wide(relay)};
    auto added = std::make_shared<int>(0);
    for (const std::wstring& script : scripts) {
        // The start page is asked for once every script is in place, so that
        // it, like every later page, has them before its own.
        auto done = com::callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                  IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [this, added, total = std::size(scripts)](HRESULT result, LPCWSTR) {
                if (FAILED(result)) {
                    fail("the page interface cannot be installed: " + hresult_text(result));
                    return S_OK;
                }
                if (++*added == static_cast<int>(total) && web_view_) {
                    const std::string start = std::string(access_policy::local_origin) + "/" +
                                              context_.configuration.window.start_page;
                    web_view_->Navigate(wide(start).c_str());
                }
                return S_OK;
            });
        if (FAILED(web_view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), done.get())))
            return Result<Done>::failure("the page interface cannot be installed");
    }
    fit_to_window();
    controller_->put_IsVisible(TRUE);
    return Result<Done>::success({});
}

// Each handler catches at its edge (com::Callback); each is undone when the
// web view goes.
void WebViewShell::subscribe() {
    const com::Ptr<ICoreWebView2_22> view = web_view_;
    const auto keep = [this](auto remove) { unsubscribe_.push_back(std::move(remove)); };
    EventRegistrationToken token{};

#define KESTRONE_SUBSCRIBE(owner, event, Handler, body)                                           \
    if (SUCCEEDED(owner->add_##event(com::callback<Handler, IID_##Handler>(body).get(), &token))) \
        keep([owner, token]() { owner->remove_##event(token); });

    KESTRONE_SUBSCRIBE(view, WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                           serve_built_in_page(args);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                           receive_message(args);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                           com::TaskString uri;
                           if (SUCCEEDED(args->get_Uri(uri.put()))) navigating_to_ = narrow(uri.view());
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, ContentLoading, ICoreWebView2ContentLoadingEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                           new_document();
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, SourceChanged, ICoreWebView2SourceChangedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2SourceChangedEventArgs* args) {
                           BOOL new_document = TRUE;
                           // The same document at another address keeps its listeners.
                           if (SUCCEEDED(args->get_IsNewDocument(&new_document)) && !new_document)
                               document_.set_url(current_source());
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                           navigation_completed(args);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                           // Never a second window: an address the opener takes opens outside.
                           args->put_Handled(TRUE);
                           com::TaskString uri;
                           if (FAILED(args->get_Uri(uri.put()))) return S_OK;
                           const std::string target = narrow(uri.view());
                           if (target.starts_with("http://") || target.starts_with("https://") ||
                               target.starts_with("mailto:") || target.starts_with("tel:")) {
                               std::function<void(CommandReply)> ignore = [](CommandReply) {};
                               open_target(target, ignore);
                           }
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, PermissionRequested, ICoreWebView2PermissionRequestedEventHandler,
                       [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                           args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, ProcessFailed, ICoreWebView2ProcessFailedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                           process_failed(args);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, DownloadStarting, ICoreWebView2DownloadStartingEventHandler,
                       [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                           // The program writes no files.
                           args->put_Cancel(TRUE);
                           args->put_Handled(TRUE);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                       [](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) {
                           // Only the checked open operation starts anything outside.
                           args->put_Cancel(TRUE);
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, FrameCreated, ICoreWebView2FrameCreatedEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                           com::Ptr<ICoreWebView2Frame> frame;
                           if (SUCCEEDED(args->get_Frame(frame.put())) && frame) attach_frame(frame.get());
                           return S_OK;
                       })
    if (!development_pem_.empty()) {
        KESTRONE_SUBSCRIBE(
            view, ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                certificate_error(args);
                return S_OK;
            })
    }
#undef KESTRONE_SUBSCRIBE
}

void WebViewShell::close_web_view() {
    for (AttachedFrame& attached : frames_)
        for (const auto& undo : attached.unsubscribe) undo();
    frames_.clear();
    for (const auto& undo : unsubscribe_) undo();
    unsubscribe_.clear();
    pieces_posted_.clear();
    web_view_.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
}

std::string WebViewShell::current_source() const {
    com::TaskString source;
    if (!web_view_ || FAILED(web_view_->get_Source(source.put()))) return {};
    return narrow(source.view());
}

void WebViewShell::new_document() {
    document_ = PageDocument(current_source(), next_document_is_offline_page_);
    next_document_is_offline_page_ = false;
    // What the old document's relay did not take is lost with it.
    pieces_posted_.clear();
}

void WebViewShell::serve_built_in_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ptr<ICoreWebView2WebResourceRequest> request;
    com::TaskString uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) return;
    Result<access_policy::WebUrl> url = access_policy::parse_web_url(narrow(uri.view()));
    const BuiltInPage* page = url.ok() && url.value().scheme == "kestrone" && url.value().host == "localhost"
                                  ? find_built_in_page(context_.pages, url.value().path)
                                  : nullptr;
    Result<std::string> html = page ? expand_built_in_page(*page) : Result<std::string>::failure("not found");
    com::Ptr<IStream> content;
    int status = 404;
    const wchar_t* reason = L"Not Found";
    const wchar_t* headers = L"Content-Type: text/plain; charset=utf-8";
    if (html.ok()) {
        content = com::Ptr<IStream>::adopt(::SHCreateMemStream(
            reinterpret_cast<const BYTE*>(html.value().data()), static_cast<UINT>(html.value().size())));
        status = 200;
        reason = L"OK";
        headers = L"Content-Type: text/html; charset=utf-8";
    }
    com::Ptr<ICoreWebView2WebResourceResponse> response;
    if (environment_ && SUCCEEDED(environment_->CreateWebResourceResponse(content.get(), status, reason,
                                                                          headers, response.put())))
        args->put_Response(response.get());
}

void WebViewShell::receive_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // The address of the document that sent this very message, not the one
    // the window shows by now: a page being left is judged as what it is.
    com::TaskString source_text;
    com::TaskString message_text;
    if (FAILED(args->get_Source(source_text.put()))) return;
    // Anything but a string is not from our relay, and nothing runs for it.
    if (FAILED(args->TryGetWebMessageAsString(message_text.put()))) return;
    const std::string source = narrow(source_text.view());
    Result<json> message = bridge::parse_request_json(narrow(message_text.view()));
    if (!message.ok() || !message.value().is_object()) return;
    const json& fields = message.value();
    if (fields.value("kestrone", json()) == "taken") {
        // The relay has handed a piece on to the page. Only the number of a
        // piece posted to this document counts.
        const auto piece = fields.find("piece");
        if (piece != fields.end() && piece->is_number_unsigned())
            pieces_posted_.erase(piece->get<std::uint64_t>());
        return;
    }
    const auto text_field = [&fields](const char* key) -> std::optional<std::string> {
        const auto found = fields.find(key);
        if (found == fields.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const json id = fields.value("id", json());
    const json token = fields.value("document", json());
    const std::optional<std::string> cmd = text_field("cmd");

    const std::string sender_origin = origin_of(source);
    std::function<void(CommandReply)> answer = [this, id, token, sender_origin](CommandReply reply) {
        // Only to the document that asked: once the window shows another
        // origin, the asker is gone and the answer is not the new page's.
        if (!web_view_ || sender_origin.empty() || origin_of(current_source()) != sender_origin) return;
        const std::string text =
            json{{"kestrone", "reply"}, {"id", id}, {"document", token}, {"reply", reply_text(reply)}}.dump(
                -1, ' ', false, json::error_handler_t::replace);
        web_view_->PostWebMessageAsJson(wide(text).c_str());
    };
    if (!cmd) {
        answer(CommandReply::failure("the request is not one the bridge understands"));
        return;
    }
    const access_policy::RequestSource request_source{context_.configuration.window.label, source};
    // Our offline page is no page of the service, whatever its address.
    if (source == document_.url() && document_.offline_page()) {
        answer(CommandReply::failure(access_policy::not_allowed_text(*cmd)));
        return;
    }
    auto arguments = request_arguments(text_field("args"), text_field("bytes"));
    if (!arguments.ok()) {
        answer(CommandReply::failure(context_.grant.covers(request_source)
                                         ? arguments.error()
                                         : access_policy::not_allowed_text(*cmd)));
        return;
    }
    serve_window_request({*cmd, std::move(arguments.value())}, request_source, context_.grant, this, events_,
                         std::move(answer));
}

void WebViewShell::attach_frame(ICoreWebView2Frame* raw_frame) {
    AttachedFrame& attached = frames_.emplace_back();
    attached.frame = com::Ptr<ICoreWebView2Frame>::share(raw_frame);
    const com::Ptr<ICoreWebView2Frame> frame = attached.frame;
    auto& undo = attached.unsubscribe;
    EventRegistrationToken token{};
    const auto messages = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    if (messages) {
        auto handler = com::callback<ICoreWebView2FrameWebMessageReceivedEventHandler,
                                     IID_ICoreWebView2FrameWebMessageReceivedEventHandler>(
            [this](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                refuse_frame_message(sender, args);
                return S_OK;
            });
        if (SUCCEEDED(messages->add_WebMessageReceived(handler.get(), &token)))
            undo.push_back([messages, token]() { messages->remove_WebMessageReceived(token); });
    }
    if (const auto nested = frame.query<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
        auto handler = com::callback<ICoreWebView2FrameChildFrameCreatedEventHandler,
                                     IID_ICoreWebView2FrameChildFrameCreatedEventHandler>(
            [this](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
                com::Ptr<ICoreWebView2Frame> child;
                if (SUCCEEDED(args->get_Frame(child.put())) && child) attach_frame(child.get());
                return S_OK;
            });
        if (SUCCEEDED(nested->add_FrameCreated(handler.get(), &token)))
            undo.push_back([nested, token]() { nested->remove_FrameCreated(token); });
    }
    auto destroyed =
        com::callback<ICoreWebView2FrameDestroyedEventHandler, IID_ICoreWebView2FrameDestroyedEventHandler>(
            [this, raw_frame](ICoreWebView2Frame*, IUnknown*) {
                for (auto at = frames_.begin(); at != frames_.end(); ++at) {
                    if (at->frame.get() != raw_frame) continue;
                    // Undone after the loop: the undo list holds this handler.
                    AttachedFrame gone = std::move(*at);
                    frames_.erase(at);
                    for (const auto& undo_one : gone.unsubscribe) undo_one();
                    break;
                }
                return S_OK;
            });
    if (SUCCEEDED(frame->add_Destroyed(destroyed.get(), &token)))
        undo.push_back([frame, token]() { frame->remove_Destroyed(token); });
}

// A frame never gets the bridge: whatever it asks is refused at once, so no
// call of its waits for an answer.
void WebViewShell::refuse_frame_message(ICoreWebView2Frame* frame,
                                        ICoreWebView2WebMessageReceivedEventArgs* args) {
    const auto replies =
        com::Ptr<ICoreWebView2Frame>::share(frame).query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    com::TaskString message_text;
    if (!replies || FAILED(args->TryGetWebMessageAsString(message_text.put()))) return;
    Result<json> message = bridge::parse_request_json(narrow(message_text.view()));
    if (!message.ok() || !message.value().is_object()) return;
    const json& fields = message.value();
    const auto cmd = fields.find("cmd");
    const std::string name =
        cmd != fields.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
    const std::string text = json{
        {"kestrone", "reply"},
        {"id", fields.value("id", json())},
        {"document", fields.value("document", json())},
        {"reply", reply_text(CommandReply::failure(access_policy::not_allowed_text(
                      name)))}}.dump(-1, ' ', false, json::error_handler_t::replace);
    replies->PostWebMessageAsJson(wide(text).c_str());
}

void WebViewShell::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL success = FALSE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_IsSuccess(&success);
    if (success) {
        if (!document_.offline_page()) failed_attempts_ = 0;
        return;
    }
    args->get_WebErrorStatus(&status);
    // Stopped by us or by the page: no failure to show.
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ||
        status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED)
        return;
    // With a development certificate, the certificate event follows and
    // decides; its refusal shows the offline page.
    if (!development_pem_.empty() && is_certificate_error(status)) return;
    show_error_page(navigating_to_, navigation_failure_reason(status));
}

void WebViewShell::certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
    com::TaskString uri;
    com::Ptr<ICoreWebView2Certificate> certificate;
    com::TaskString pem;
    args->get_RequestUri(uri.put());
    const std::string address = narrow(uri.view());
    const bool trusted = host_of(address) == host_of(context_.companion_origin) &&
                         SUCCEEDED(args->get_ServerCertificate(certificate.put())) && certificate &&
                         SUCCEEDED(certificate->ToPemEncoding(pem.put())) &&
                         pem_body(narrow(pem.view())) == development_pem_;
    args->put_Action(trusted ? COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW
                             : COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    if (!trusted)
        show_error_page(address,
                        "the service's certificate is not one this program can trust, so no connection "
                        "was made");
}

void WebViewShell::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        if (web_view_) web_view_->Reload();
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        // Every object of the old browser process is dead: start again from
        // the environment, with the start page.
        close_web_view();
        document_ = PageDocument();
        create_environment();
    }
}

// Words of our own in place of the engine's error page: for the companion
// service with retries, for any other address with the way back. Nothing on
// them goes on past a refused certificate, and the bridge refuses them.
void WebViewShell::show_error_page(const std::string& address, const std::string& reason) {
    if (!web_view_) return;
    const std::string html = error_page_html(context_.configuration.identity.product_name,
                                             context_.companion_origin, address, reason, failed_attempts_);
    next_document_is_offline_page_ = true;
    web_view_->NavigateToString(wide(html).c_str());
}

void WebViewShell::deliver_events(std::vector<QueuedEvent> piece, PageEventQueue::PieceInFlight in_flight) {
    if (!web_view_) return;
    // Only while the document shown is one the grant covers; a document that
    // was just replaced is judged by the address now shown.
    if (document_.url() != current_source() ||
        !document_.covered(context_.grant, context_.configuration.window.label))
        return;
    const std::string items = document_.delivery_items(piece);
    if (items.empty()) return;
    piece.clear();
    // The piece counts as taken once the relay says it has handed it on (or
    // the document is gone), so the queue never runs ahead of the page by
    // more than its bound.
    const std::uint64_t number = ++last_piece_;
    const std::wstring message =
        wide("{\"kestrone\":\"events\",\"piece\":" + std::to_string(number) + ",\"items\":" + items + "}");
    if (message.empty() || FAILED(web_view_->PostWebMessageAsJson(message.c_str()))) return;
    pieces_posted_.emplace(number, std::move(in_flight));
}

bool WebViewShell::run(std::string_view operation, const json& args,
                       const access_policy::RequestSource& source, std::function<void(CommandReply)>& reply) {
    const std::string_view label = context_.configuration.window.label;
    if (document_.run_event_operation(operation, args, source, label, *events_, reply)) return true;
    if (operation == "plugin:opener|open") {
        const auto target = args.is_object() ? args.find("url") : args.end();
        if (target == args.end() || !target->is_string()) {
            reply(CommandReply::failure(opener_.refusal_text()));
            return true;
        }
        // Which program opens the target is the desktop's choice alone.
        if (args.contains("with") && !args["with"].is_null() && opener_.accepts(target->get<std::string>())) {
            reply(CommandReply::failure("a target is opened with the desktop's default program only"));
            return true;
        }
        open_target(target->get<std::string>(), reply);
        return true;
    }
    if (window_) {
        Win32WindowFacts window(window_, dpi_, web_view_bounds());
        if (answer_window_read(operation, args, label, window, reply)) return true;
    }
    // A build without developer tools does not have the operation at all.
    // WebView2 can only open its developer tools (or bring them forward);
    // the user closes them.
    if (operation == "plugin:webview|internal_toggle_devtools" && context_.developer_tools && web_view_) {
        web_view_->OpenDevToolsWindow();
        reply(CommandReply::success(nullptr));
        return true;
    }
    return portable_operations_.run(operation, args, source, reply);
}

void WebViewShell::open_target(const std::string& target, std::function<void(CommandReply)>& reply) {
    if (!opener_.accepts(target)) {
        reply(CommandReply::failure(opener_.refusal_text()));
        return;
    }
    const std::wstring wide_target = wide(target);
    Result<Done> opened = wide_target.empty() ? Result<Done>::failure("the target is not UTF-8")
                                              : runtime_.open_outside(wide_target);
    reply(opened.ok() ? CommandReply::success(nullptr) : CommandReply::failure(opened.error()));
}

Result<std::unique_ptr<WebViewWindow>> WebViewWindow::open(ApplicationContext context, UrlOpener opener,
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

WindowRunEnd run_webview_application(ApplicationContext context, UrlOpener opener, WebViewRuntime& runtime) {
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
        Result<UrlOpener> opener = UrlOpener::with_default_pattern();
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
