// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
// clang-format on

#include "page/inspection_environment.h"
#include "shell/webview_shell_win.h"

namespace kestrone::embedded {
extern const unsigned char bridge_relay_win_js[];
extern const std::size_t bridge_relay_win_js_size;
}  // namespace kestrone::embedded

// A COM interface has no virtual destructor: its objects end through
// Release, which ends in a destructor of their own.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The web view's start-up: its environment, its controller, its settings and
// scripts, and every subscription to its events, undone when it goes. On the
// window's thread, as all of the window.
namespace kestrone::shell {
namespace {

using bridge::CommandReply;

constexpr wchar_t local_scheme[] = L"kestrone";
constexpr wchar_t local_pages[] = L"kestrone://localhost/*";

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

}  // namespace

// Fails the window when the runtime refuses at once.
void WebViewShell::create_environment() {
    Result<std::wstring> folder = user_data_folder(context_.configuration.identity.identifier);
    if (!folder.ok()) {
        fail(folder.error());
        return;
    }
    // The loader reads these as it creates the environment, and a build
    // without developer tools takes no debugger from whoever started it. (A
    // recreated environment finds them gone already.)
    if (!context_.developer_tools) page::clear_remote_inspection_variables();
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
    // Find, print, zoom and F12 stay with the page's own keys; reload is
    // turned back on key by key (accelerator_key_pressed).
    keys->put_AreBrowserAcceleratorKeysEnabled(context_.developer_tools);
    // A swipe would go back or forward in the history behind the page's back,
    // with the document's listeners left behind. A runtime without the
    // setting has no swipe to turn off.
    if (const auto swipes = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
        swipes->put_IsSwipeNavigationEnabled(FALSE);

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
    // The window took the focus when it showed. Moving it on is our own
    // thread's focus only: a program that a person has gone to keeps the
    // foreground, and the page has the keys when the window comes back.
    focus_web_view();
    return Result<Done>::success({});
}

// Each handler catches at its edge (com::Callback); each is undone when the
// web view goes.
void WebViewShell::subscribe() {
    const com::Ptr<ICoreWebView2_22> view = web_view_;
    const com::Ptr<ICoreWebView2Controller> controller = controller_;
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
                           navigating_to_ = SUCCEEDED(args->get_Uri(uri.put())) ? narrow(uri.view()) : "";
                           navigation_in_progress_ = navigating_to_;
                           return S_OK;
                       })
    KESTRONE_SUBSCRIBE(view, ContentLoading, ICoreWebView2ContentLoadingEventHandler,
                       [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
                           UINT64 navigation = 0;
                           new_document(SUCCEEDED(args->get_NavigationId(&navigation))
                                            ? std::optional<std::uint64_t>(navigation)
                                            : std::nullopt);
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
                           new_window_requested(args);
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
    KESTRONE_SUBSCRIBE(controller, AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler,
                       [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                           accelerator_key_pressed(args);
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

}  // namespace kestrone::shell
