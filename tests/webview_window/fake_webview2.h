#pragma once

// A stand-in for the WebView2 runtime, which cannot run under Wine: COM
// objects that implement the SDK's own interfaces, record what the window asks
// of them and deliver their completions and events through the thread's real
// message loop, as the runtime does. They model no web engine: a test says
// which document commits and which message arrives.
#include <windows.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/com_win.h"
#include "shell/webview_window_win.h"
#include "stub_webview2.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrone::fake {

using shell::com::Ptr;

// Every fake object alive, so that a test can see that the window released all.
inline std::atomic<int> live_objects{0};
// How many of the runtime's event handlers are running on the window's
// thread, one inside another included.
inline int handlers_running = 0;

// Reference counting for a fake that answers to the IIDs given (its
// interface and the ones it extends, which share its pointer).
template <typename Stub, const IID&... iids>
class Counted : public shell::com::Object<Stub, iids...> {
public:
    Counted() { ++live_objects; }
    ~Counted() override { --live_objects; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

template <typename Fake, typename... Args>
Ptr<Fake> make(Args&&... args) {
    return Ptr<Fake>::adopt(new Fake(std::forward<Args>(args)...));
}

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// Work for the thread's message loop, in order, as the runtime posts its own.
class Loop {
public:
    Loop();
    ~Loop();
    void post(std::function<void()> work);
    // Runs the message loop until `done` or the time is up.
    static bool pump_until(const std::function<bool()>& done, int milliseconds = 5000);

private:
    static LRESULT CALLBACK procedure(HWND, UINT, WPARAM, LPARAM);
    HWND window_ = nullptr;
    std::deque<std::function<void()>> work_;
};

// The handlers of one event, by token, as the runtime keeps them.
template <typename Handler>
class Handlers {
public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token) return E_POINTER;
        token->value = ++last_;
        handlers_[token->value] = Ptr<Handler>::share(handler);
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        handlers_.erase(token.value);
        return S_OK;
    }
    template <typename... Args>
    void fire(Args... args) {
        auto copy = handlers_;
        ++handlers_running;
        for (auto& [token, handler] : copy) handler->Invoke(args...);
        --handlers_running;
    }
    std::size_t size() const { return handlers_.size(); }
    void clear() { handlers_.clear(); }

private:
    std::map<INT64, Ptr<Handler>> handlers_;
    INT64 last_ = 0;
};

class Settings final
    : public Counted<StubICoreWebView2Settings6, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                     IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5,
                     IID_ICoreWebView2Settings6> {
public:
    std::map<std::string, BOOL> values;
#define KESTRONE_FAKE_SETTING(name)                             \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override { \
        values[#name] = value;                                  \
        return S_OK;                                            \
    }
    KESTRONE_FAKE_SETTING(IsScriptEnabled)
    KESTRONE_FAKE_SETTING(IsWebMessageEnabled)
    KESTRONE_FAKE_SETTING(AreDevToolsEnabled)
    KESTRONE_FAKE_SETTING(AreDefaultContextMenusEnabled)
    KESTRONE_FAKE_SETTING(IsStatusBarEnabled)
    KESTRONE_FAKE_SETTING(IsZoomControlEnabled)
    KESTRONE_FAKE_SETTING(AreHostObjectsAllowed)
    KESTRONE_FAKE_SETTING(IsBuiltInErrorPageEnabled)
    KESTRONE_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
    KESTRONE_FAKE_SETTING(IsSwipeNavigationEnabled)
#undef KESTRONE_FAKE_SETTING
};

// What the window answered for one request of the built-in origin.
struct ServedResource {
    std::string uri;
    int status = 0;
    std::string headers;
    std::string body;
};

class Frame;

class WebView final
    : public Counted<StubICoreWebView2_22, IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3,
                     IID_ICoreWebView2_4, IID_ICoreWebView2_5, IID_ICoreWebView2_6, IID_ICoreWebView2_7,
                     IID_ICoreWebView2_8, IID_ICoreWebView2_9, IID_ICoreWebView2_10, IID_ICoreWebView2_11,
                     IID_ICoreWebView2_12, IID_ICoreWebView2_13, IID_ICoreWebView2_14, IID_ICoreWebView2_15,
                     IID_ICoreWebView2_16, IID_ICoreWebView2_17, IID_ICoreWebView2_18, IID_ICoreWebView2_19,
                     IID_ICoreWebView2_20, IID_ICoreWebView2_21, IID_ICoreWebView2_22> {
public:
    WebView(Loop& loop, ICoreWebView2Environment* environment) : loop_(loop), environment_(environment) {}

    // What the window did, in order: "settings", "filter", "script", "navigate".
    std::vector<std::string> calls;
    Ptr<Settings> settings = make<Settings>();
    std::vector<std::wstring> filters;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT filter_context{};
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS filter_kinds{};
    std::vector<std::string> scripts;
    std::vector<std::string> navigations;  // Navigate and NavigateToString ("html:" + text)
    std::vector<std::string> posted;       // PostWebMessageAsJson
    std::vector<std::string> executed;     // ExecuteScript
    // The document shown, counted at each ContentLoading, and every message
    // posted with the document that it reached: "If a navigation occurs
    // before the message is posted to the page, the message is discarded", so
    // a message reaches the document shown when it is posted, or none.
    int document = 0;
    std::vector<std::pair<int, std::string>> reached;
    std::vector<ServedResource> served;
    int reloads = 0;
    int developer_tools_opened = 0;
    std::string source;

    // The runtime's side: a top-level navigation that commits (or fails).
    void commit(const std::string& uri, bool success = true,
                COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    // A navigation to a new document in its two halves, as the runtime raises
    // them: the document commits ("ContentLoading ... follows the
    // NavigationStarting and SourceChanged events and precedes the
    // HistoryChanged and NavigationCompleted events"), and the navigation
    // ends later ("NavigationCompleted runs when the WebView has completely
    // loaded (concurrently when body.onload runs)"). Messages that the
    // document left had posted may still come in between, or after:
    // "WebMessageReceived events caused by calls to postMessage are not
    // guaranteed to be sequenced with events caused by DOM APIs".
    void begin_document(const std::string& uri);
    void complete_navigation();
    // A navigation that the server answers with an HTTP error: its page
    // commits, and the navigation counts as failed.
    void commit_http_error(const std::string& uri, int http_status, COREWEBVIEW2_WEB_ERROR_STATUS status);
    // A plain link to a scheme of another program: its launch is asked for,
    // and the navigation ends whatever the window decided.
    void follow_external_link(const std::string& uri, COREWEBVIEW2_WEB_ERROR_STATUS status);
    // A change of address inside the document.
    void same_document(const std::string& uri);
    // A message from the top document, as chrome.webview.postMessage sends it.
    void send(const std::string& sender, const std::string& message);
    void send_non_string(const std::string& sender);
    ServedResource request(const std::string& uri);
    bool new_window(const std::string& uri);       // whether it was handled
    bool external_scheme(const std::string& uri);  // whether it was cancelled
    bool download(const std::string& uri);         // whether it was cancelled
    COREWEBVIEW2_PERMISSION_STATE permission();
    // The action the window chose, or DEFAULT when no handler is registered.
    COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION certificate_error(const std::string& uri,
                                                                   const std::string& pem);
    bool has_certificate_handler() const { return certificate_errors_.size() > 0; }
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
    Ptr<Frame> create_frame();
    std::size_t handler_count() const;
    void drop_handlers();

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
    HRESULT STDMETHODCALLTYPE Reload() override;
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                            ICoreWebView2ExecuteScriptCompletedHandler* done) override;
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;

#define KESTRONE_FAKE_EVENT(event, Handler, member)                                                   \
    HRESULT STDMETHODCALLTYPE add_##event(Handler* handler, EventRegistrationToken* token) override { \
        return member.add(handler, token);                                                            \
    }                                                                                                 \
    HRESULT STDMETHODCALLTYPE remove_##event(EventRegistrationToken token) override {                 \
        return member.remove(token);                                                                  \
    }
    KESTRONE_FAKE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                        resource_requests_)
    KESTRONE_FAKE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, messages_)
    KESTRONE_FAKE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starts_)
    KESTRONE_FAKE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loadings_)
    KESTRONE_FAKE_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changes_)
    KESTRONE_FAKE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_ends_)
    KESTRONE_FAKE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_windows_)
    KESTRONE_FAKE_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permissions_)
    KESTRONE_FAKE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failures_)
    KESTRONE_FAKE_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, downloads_)
    KESTRONE_FAKE_EVENT(LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                        external_schemes_)
    KESTRONE_FAKE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frames_created_)
    KESTRONE_FAKE_EVENT(ServerCertificateErrorDetected,
                        ICoreWebView2ServerCertificateErrorDetectedEventHandler, certificate_errors_)

private:
    Loop& loop_;
    ICoreWebView2Environment* environment_;  // the environment outlives its web views
    UINT64 navigation_ = 0;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requests_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starts_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loadings_;
    Handlers<ICoreWebView2SourceChangedEventHandler> source_changes_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_ends_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_windows_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permissions_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failures_;
    Handlers<ICoreWebView2DownloadStartingEventHandler> downloads_;
    Handlers<ICoreWebView2LaunchingExternalUriSchemeEventHandler> external_schemes_;
    Handlers<ICoreWebView2FrameCreatedEventHandler> frames_created_;
    Handlers<ICoreWebView2ServerCertificateErrorDetectedEventHandler> certificate_errors_;
};

class Frame final : public Counted<StubICoreWebView2Frame7, IID_ICoreWebView2Frame, IID_ICoreWebView2Frame2,
                                   IID_ICoreWebView2Frame3, IID_ICoreWebView2Frame4, IID_ICoreWebView2Frame5,
                                   IID_ICoreWebView2Frame6, IID_ICoreWebView2Frame7> {
public:
    std::vector<std::string> posted;
    void send(const std::string& sender, const std::string& message);
    Ptr<Frame> create_child();
    void destroy();
    std::size_t handler_count() const { return messages_.size() + children_.size() + destroyed_.size(); }

    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        posted.push_back(narrow(json));
        return S_OK;
    }
    KESTRONE_FAKE_EVENT(WebMessageReceived, ICoreWebView2FrameWebMessageReceivedEventHandler, messages_)
    KESTRONE_FAKE_EVENT(FrameCreated, ICoreWebView2FrameChildFrameCreatedEventHandler, children_)
    KESTRONE_FAKE_EVENT(Destroyed, ICoreWebView2FrameDestroyedEventHandler, destroyed_)
#undef KESTRONE_FAKE_EVENT

private:
    Handlers<ICoreWebView2FrameWebMessageReceivedEventHandler> messages_;
    Handlers<ICoreWebView2FrameChildFrameCreatedEventHandler> children_;
    Handlers<ICoreWebView2FrameDestroyedEventHandler> destroyed_;
};

// With a child window of the host's, as the runtime's own, so that the
// keyboard focus can really move into it.
class Controller final : public Counted<StubICoreWebView2Controller, IID_ICoreWebView2Controller> {
public:
    Controller(Ptr<WebView> view, HWND parent);
    ~Controller() override;
    RECT bounds{};
    bool closed = false;
    HWND child = nullptr;
    std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
    int parent_moves = 0;  // NotifyParentWindowPositionChanged
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ++parent_moves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        if (closed) return E_FAIL;
        *out = view_.get();
        view_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        *value = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override {
        closed = true;
        view_->drop_handlers();
        accelerator_keys_.clear();
        return S_OK;
    }

    // The runtime's side: a key that the web view has, with the thread's
    // keyboard state as it is (SetKeyboardState), as the window reads it
    // then. What the window's handlers left: whether they took the key for
    // themselves, and whether the browser acts on it ("AreBrowserAcceleratorKeysEnabled
    // ... sets the default value for the IsBrowserAcceleratorKeyEnabled property").
    struct KeyAnswer {
        bool handled = false;
        bool browser_acts = false;
    };
    KeyAnswer press(UINT key, COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
        ICoreWebView2AcceleratorKeyPressedEventHandler* handler, EventRegistrationToken* token) override {
        return accelerator_keys_.add(handler, token);
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override {
        return accelerator_keys_.remove(token);
    }

private:
    Ptr<WebView> view_;
    Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_keys_;
};

class Environment final : public Counted<StubICoreWebView2Environment, IID_ICoreWebView2Environment> {
public:
    explicit Environment(Loop& loop) : loop_(loop) {}
    // Every web view made, the newest last.
    std::vector<Ptr<WebView>> views;
    std::vector<Ptr<Controller>> controllers;
    HRESULT controller_result = S_OK;
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override;
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                        LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override;

private:
    Loop& loop_;
};

// The runtime: how the environment is asked for, and what it was given.
class Runtime final : public shell::WebViewRuntime {
public:
    Runtime();
    ~Runtime() override;
    Loop loop;
    // The environment call's result, at once, or in its completion.
    HRESULT create_result = S_OK;
    HRESULT completion_result = S_OK;
    std::wstring user_data_folder;
    // The loader's own variables that were set when the environment was
    // created, with their values: it reads them from the process's
    // environment then.
    std::map<std::wstring, std::wstring> environment_variables;
    struct Scheme {
        std::string name;
        BOOL secure = FALSE;
        BOOL authority = FALSE;
    };
    std::vector<Scheme> schemes;
    std::vector<Ptr<Environment>> environments;
    std::vector<std::wstring> opened;  // targets handed to the desktop
    // Those handed over from inside one of the runtime's event handlers,
    // where "such reentrancy isn't supported in WebView2".
    std::vector<std::wstring> opened_inside_a_handler;
    std::string open_failure;  // the desktop's answer when not empty
    UINT dpi = 0;              // the window's first DPI; 0 for the system's

    WebView* view() const;  // the newest web view, or null
    Controller* controller() const;

    HRESULT create_environment(const wchar_t* user_data_folder, ICoreWebView2EnvironmentOptions* options,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) override;
    Result<Done> open_outside(const std::wstring& target) override {
        opened.push_back(target);
        if (handlers_running > 0) opened_inside_a_handler.push_back(target);
        if (!open_failure.empty()) return Result<Done>::failure(open_failure);
        return Result<Done>::success({});
    }
    UINT window_dpi(HWND window) override { return dpi ? dpi : WebViewRuntime::window_dpi(window); }

    // The folder chooser: how each was opened, and what the test answers.
    struct ChooserOpened {
        HWND owner;
        std::optional<std::filesystem::path> start_folder;
        std::wstring title;
        int handlers_running;  // of the runtime's, around the call
    };
    std::vector<ChooserOpened> choosers;
    // Runs once the chooser is open; it answers by setting chooser_answer.
    std::function<void()> while_choosing;
    std::optional<bridge::FolderChoice> chooser_answer;
    // Runs the thread's messages, as the system's chooser does in its modal
    // loop, until the test answers or the owner window goes (which takes the
    // system's chooser with it).
    bridge::FolderChoice choose_folder(HWND owner, const std::optional<std::filesystem::path>& start_folder,
                                       const std::wstring& title) override;
};

}  // namespace kestrone::fake

#pragma GCC diagnostic pop
