#include "fake_webview2.h"

#include "text/text.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrone::fake {
namespace {

using shell::com::task_copy;

constexpr UINT work_waiting = WM_APP + 7;

class MessageArgs final : public Counted<StubICoreWebView2WebMessageReceivedEventArgs,
                                         IID_ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::string sender, std::optional<std::string> message)
        : sender_(std::move(sender)), message_(std::move(message)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return task_copy(wide(sender_), out); }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        if (!message_) {
            *out = nullptr;
            return E_INVALIDARG;
        }
        return task_copy(wide(*message_), out);
    }

private:
    std::string sender_;
    std::optional<std::string> message_;
};

class Request final
    : public Counted<StubICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::string uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_copy(wide(uri_), out); }

private:
    std::string uri_;
};

class Response final
    : public Counted<StubICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
public:
    ServedResource served;
};

class ResourceArgs final : public Counted<StubICoreWebView2WebResourceRequestedEventArgs,
                                          IID_ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceArgs(std::string uri) : request_(make<Request>(std::move(uri))) {}
    Ptr<ICoreWebView2WebResourceResponse> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        *out = request_.get();
        request_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response = Ptr<ICoreWebView2WebResourceResponse>::share(value);
        return S_OK;
    }

private:
    Ptr<Request> request_;
};

// Every event of one navigation carries its id: "The ID of the navigation
// which corresponds to other navigation ID properties on other navigation
// events."
class StartingArgs final : public Counted<StubICoreWebView2NavigationStartingEventArgs,
                                          IID_ICoreWebView2NavigationStartingEventArgs> {
public:
    StartingArgs(std::string uri, UINT64 navigation) : uri_(std::move(uri)), navigation_(navigation) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_copy(wide(uri_), out); }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = navigation_;
        return S_OK;
    }

private:
    std::string uri_;
    UINT64 navigation_;
};

class LoadingArgs final
    : public Counted<StubICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
public:
    explicit LoadingArgs(UINT64 navigation) : navigation_(navigation) {}
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = navigation_;
        return S_OK;
    }

private:
    UINT64 navigation_;
};

class SourceArgs final
    : public Counted<StubICoreWebView2SourceChangedEventArgs, IID_ICoreWebView2SourceChangedEventArgs> {
public:
    explicit SourceArgs(BOOL new_document) : new_document_(new_document) {}
    HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* out) override {
        *out = new_document_;
        return S_OK;
    }

private:
    BOOL new_document_;
};

class CompletedArgs final : public Counted<StubICoreWebView2NavigationCompletedEventArgs2,
                                           IID_ICoreWebView2NavigationCompletedEventArgs,
                                           IID_ICoreWebView2NavigationCompletedEventArgs2> {
public:
    CompletedArgs(UINT64 navigation, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status = 0)
        : navigation_(navigation), success_(success), status_(status), http_status_(http_status) {}
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
        *out = navigation_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
        *out = success_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
        *out = status_;
        return S_OK;
    }
    // 0 when no server answered.
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* out) override {
        *out = http_status_;
        return S_OK;
    }

private:
    UINT64 navigation_;
    bool success_;
    COREWEBVIEW2_WEB_ERROR_STATUS status_;
    int http_status_;
};

class NewWindowArgs final : public Counted<StubICoreWebView2NewWindowRequestedEventArgs,
                                           IID_ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
    BOOL handled = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_copy(wide(uri_), out); }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }

private:
    std::string uri_;
};

class ExternalArgs final : public Counted<StubICoreWebView2LaunchingExternalUriSchemeEventArgs,
                                          IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs> {
public:
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
};

class DownloadArgs final
    : public Counted<StubICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
public:
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL) override { return S_OK; }
};

class PermissionArgs final : public Counted<StubICoreWebView2PermissionRequestedEventArgs,
                                            IID_ICoreWebView2PermissionRequestedEventArgs> {
public:
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
        state = value;
        return S_OK;
    }
};

class Certificate final : public Counted<StubICoreWebView2Certificate, IID_ICoreWebView2Certificate> {
public:
    explicit Certificate(std::string pem) : pem_(std::move(pem)) {}
    HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* out) override { return task_copy(wide(pem_), out); }

private:
    std::string pem_;
};

class CertificateArgs final : public Counted<StubICoreWebView2ServerCertificateErrorDetectedEventArgs,
                                             IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
public:
    CertificateArgs(std::string uri, std::string pem)
        : uri_(std::move(uri)), certificate_(make<Certificate>(pem)) {}
    COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action =
        COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
    HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* out) override { return task_copy(wide(uri_), out); }
    HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** out) override {
        *out = certificate_.get();
        certificate_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION value) override {
        action = value;
        return S_OK;
    }

private:
    std::string uri_;
    Ptr<Certificate> certificate_;
};

class ProcessArgs final
    : public Counted<StubICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        *out = kind_;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class KeyArgs final : public Counted<StubICoreWebView2AcceleratorKeyPressedEventArgs2,
                                     IID_ICoreWebView2AcceleratorKeyPressedEventArgs,
                                     IID_ICoreWebView2AcceleratorKeyPressedEventArgs2> {
public:
    KeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, BOOL browser_by_default)
        : browser_acts(browser_by_default), kind_(kind), key_(key) {}
    BOOL handled = FALSE;
    BOOL browser_acts;
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* out) override {
        *out = kind_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* out) override {
        *out = key_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
        *out = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsBrowserAcceleratorKeyEnabled(BOOL* out) override {
        *out = browser_acts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsBrowserAcceleratorKeyEnabled(BOOL value) override {
        browser_acts = value;
        return S_OK;
    }

private:
    COREWEBVIEW2_KEY_EVENT_KIND kind_;
    UINT key_;
};

class FrameArgs final
    : public Counted<StubICoreWebView2FrameCreatedEventArgs, IID_ICoreWebView2FrameCreatedEventArgs> {
public:
    explicit FrameArgs(Ptr<Frame> frame) : frame_(std::move(frame)) {}
    HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** out) override {
        *out = frame_.get();
        frame_->AddRef();
        return S_OK;
    }

private:
    Ptr<Frame> frame_;
};

std::string read_stream(IStream* stream) {
    std::string body;
    if (!stream) return body;
    char buffer[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) body.append(buffer, read);
    return body;
}

}  // namespace

std::wstring wide(std::string_view utf8) {
    const auto units = text::utf8_to_utf16(utf8);
    return units ? std::wstring(units->begin(), units->end()) : std::wstring();
}

std::string narrow(std::wstring_view utf16) {
    return text::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

Loop::Loop() {
    WNDCLASSW klass{};
    klass.lpfnWndProc = &Loop::procedure;
    klass.hInstance = ::GetModuleHandleW(nullptr);
    klass.lpszClassName = L"KestroneFakeRuntime";
    ::RegisterClassW(&klass);
    window_ = ::CreateWindowExW(0, klass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                klass.hInstance, nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Loop::~Loop() { ::DestroyWindow(window_); }

void Loop::post(std::function<void()> work) {
    work_.push_back(std::move(work));
    ::PostMessageW(window_, work_waiting, 0, 0);
}

LRESULT CALLBACK Loop::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Loop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message != work_waiting || !self || self->work_.empty())
        return ::DefWindowProcW(window, message, wparam, lparam);
    std::function<void()> work = std::move(self->work_.front());
    self->work_.pop_front();
    work();
    return 0;
}

bool Loop::pump_until(const std::function<bool()>& done, int milliseconds) {
    const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    while (!done()) {
        if (::GetTickCount64() > until) return false;
        MSG message{};
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) continue;
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (done()) break;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** out) {
    calls.push_back("settings");
    *out = settings.get();
    settings->AddRef();
    return S_OK;
}

HRESULT WebView::get_Source(LPWSTR* uri) { return task_copy(wide(source), uri); }

HRESULT WebView::Navigate(LPCWSTR uri) {
    calls.push_back("navigate");
    const std::string address = narrow(uri);
    navigations.push_back(address);
    Ptr<WebView> self = Ptr<WebView>::share(this);
    loop_.post([self, address]() {
        // The runtime serves the document of a filtered origin through the
        // window before it commits.
        if (address.starts_with("kestrone:")) self->served.push_back(self->request(address));
        self->commit(address);
    });
    return S_OK;
}

HRESULT WebView::NavigateToString(LPCWSTR html) {
    navigations.push_back("html:" + narrow(html));
    Ptr<WebView> self = Ptr<WebView>::share(this);
    loop_.post([self]() { self->commit("about:blank"); });
    return S_OK;
}

HRESULT WebView::OpenDevToolsWindow() {
    ++developer_tools_opened;
    return S_OK;
}

HRESULT WebView::Reload() {
    ++reloads;
    return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) {
    posted.push_back(narrow(json));
    reached.emplace_back(document, narrow(json));
    return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
    executed.push_back(narrow(script));
    if (done) {
        auto handler = Ptr<ICoreWebView2ExecuteScriptCompletedHandler>::share(done);
        loop_.post([handler]() { handler->Invoke(S_OK, L"null"); });
    }
    return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    calls.push_back("script");
    scripts.push_back(narrow(script));
    auto handler = Ptr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::share(done);
    loop_.post([handler]() { handler->Invoke(S_OK, L"script"); });
    return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
    calls.push_back("filter");
    filters.push_back(uri);
    filter_context = context;
    filter_kinds = kinds;
    return S_OK;
}

void WebView::commit(const std::string& uri, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    if (success) {
        begin_document(uri);
        complete_navigation();
        return;
    }
    navigation_starts_.fire(this, make<StartingArgs>(uri, ++navigation_).get());
    navigation_ends_.fire(this, make<CompletedArgs>(navigation_, false, status).get());
}

void WebView::begin_document(const std::string& uri) {
    navigation_starts_.fire(this, make<StartingArgs>(uri, ++navigation_).get());
    source = uri;
    source_changes_.fire(this, make<SourceArgs>(TRUE).get());
    ++document;
    content_loadings_.fire(this, make<LoadingArgs>(navigation_).get());
}

void WebView::complete_navigation() {
    navigation_ends_.fire(
        this, make<CompletedArgs>(navigation_, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN).get());
}

void WebView::commit_http_error(const std::string& uri, int http_status,
                                COREWEBVIEW2_WEB_ERROR_STATUS status) {
    begin_document(uri);
    navigation_ends_.fire(this, make<CompletedArgs>(navigation_, false, status, http_status).get());
}

void WebView::follow_external_link(const std::string& uri, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    navigation_starts_.fire(this, make<StartingArgs>(uri, ++navigation_).get());
    external_scheme(uri);
    navigation_ends_.fire(this, make<CompletedArgs>(navigation_, false, status).get());
}

void WebView::same_document(const std::string& uri) {
    source = uri;
    source_changes_.fire(this, make<SourceArgs>(FALSE).get());
}

void WebView::send(const std::string& sender, const std::string& message) {
    messages_.fire(this, make<MessageArgs>(sender, message).get());
}

void WebView::send_non_string(const std::string& sender) {
    messages_.fire(this, make<MessageArgs>(sender, std::nullopt).get());
}

ServedResource WebView::request(const std::string& uri) {
    auto args = make<ResourceArgs>(uri);
    resource_requests_.fire(this, args.get());
    ServedResource served_resource{uri, 0, {}, {}};
    if (args->response) served_resource = static_cast<Response*>(args->response.get())->served;
    served_resource.uri = uri;
    return served_resource;
}

bool WebView::new_window(const std::string& uri) {
    auto args = make<NewWindowArgs>(uri);
    new_windows_.fire(this, args.get());
    return args->handled;
}

bool WebView::external_scheme(const std::string&) {
    auto args = make<ExternalArgs>();
    external_schemes_.fire(this, args.get());
    return args->cancel;
}

bool WebView::download(const std::string&) {
    auto args = make<DownloadArgs>();
    downloads_.fire(this, args.get());
    return args->cancel;
}

COREWEBVIEW2_PERMISSION_STATE WebView::permission() {
    auto args = make<PermissionArgs>();
    permissions_.fire(this, args.get());
    return args->state;
}

COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION WebView::certificate_error(const std::string& uri,
                                                                        const std::string& pem) {
    auto args = make<CertificateArgs>(uri, pem);
    certificate_errors_.fire(this, args.get());
    return args->action;
}

void WebView::process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    process_failures_.fire(this, make<ProcessArgs>(kind).get());
}

Ptr<Frame> WebView::create_frame() {
    auto frame = make<Frame>();
    frames_created_.fire(this, make<FrameArgs>(frame).get());
    return frame;
}

std::size_t WebView::handler_count() const {
    return resource_requests_.size() + messages_.size() + navigation_starts_.size() +
           content_loadings_.size() + source_changes_.size() + navigation_ends_.size() + new_windows_.size() +
           permissions_.size() + process_failures_.size() + downloads_.size() + external_schemes_.size() +
           frames_created_.size() + certificate_errors_.size();
}

void WebView::drop_handlers() {
    resource_requests_.clear();
    messages_.clear();
    navigation_starts_.clear();
    content_loadings_.clear();
    source_changes_.clear();
    navigation_ends_.clear();
    new_windows_.clear();
    permissions_.clear();
    process_failures_.clear();
    downloads_.clear();
    external_schemes_.clear();
    frames_created_.clear();
    certificate_errors_.clear();
}

void Frame::send(const std::string& sender, const std::string& message) {
    messages_.fire(this, make<MessageArgs>(sender, message).get());
}

Ptr<Frame> Frame::create_child() {
    auto child = make<Frame>();
    children_.fire(this, make<FrameArgs>(child).get());
    return child;
}

void Frame::destroy() {
    destroyed_.fire(this, static_cast<IUnknown*>(nullptr));
    messages_.clear();
    children_.clear();
    destroyed_.clear();
}

Controller::Controller(Ptr<WebView> view, HWND parent)
    : child(::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr)),
      view_(std::move(view)) {}

// The host's window takes its children with it when it goes first.
Controller::~Controller() {
    if (child && ::IsWindow(child)) ::DestroyWindow(child);
}

Controller::KeyAnswer Controller::press(UINT key, COREWEBVIEW2_KEY_EVENT_KIND kind) {
    const auto setting = view_->settings->values.find("AreBrowserAcceleratorKeysEnabled");
    auto args = make<KeyArgs>(kind, key, setting == view_->settings->values.end() || setting->second);
    accelerator_keys_.fire(this, args.get());
    return {args->handled != FALSE, args->browser_acts != FALSE};
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    focus_moves.push_back(reason);
    if (closed || !child) return E_FAIL;
    ::SetFocus(child);
    return S_OK;
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    auto handler = Ptr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(done);
    Ptr<Environment> self = Ptr<Environment>::share(this);
    loop_.post([self, handler, parent]() {
        if (FAILED(self->controller_result)) {
            handler->Invoke(self->controller_result, nullptr);
            return;
        }
        auto view = make<WebView>(self->loop_, self.get());
        auto controller = make<Controller>(view, parent);
        self->views.push_back(view);
        self->controllers.push_back(controller);
        handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
    auto made = make<Response>();
    made->served.status = status;
    made->served.headers = narrow(headers ? headers : L"");
    made->served.body = read_stream(content);
    *response = made.get();
    made->AddRef();
    return S_OK;
}

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

bridge::FolderChoice Runtime::choose_folder(HWND owner,
                                            const std::optional<std::filesystem::path>& start_folder,
                                            const std::wstring& title) {
    choosers.push_back({owner, start_folder, title, handlers_running});
    if (while_choosing) std::exchange(while_choosing, nullptr)();
    Loop::pump_until([&]() { return chooser_answer || !::IsWindow(owner); });
    if (!chooser_answer) return bridge::FolderChoice::failure("the chooser's owner went");
    bridge::FolderChoice answer = std::move(*chooser_answer);
    chooser_answer.reset();
    return answer;
}

WebView* Runtime::view() const {
    if (environments.empty() || environments.back()->views.empty()) return nullptr;
    return environments.back()->views.back().get();
}

Controller* Runtime::controller() const {
    if (environments.empty() || environments.back()->controllers.empty()) return nullptr;
    return environments.back()->controllers.back().get();
}

HRESULT Runtime::create_environment(const wchar_t* folder, ICoreWebView2EnvironmentOptions* options,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    if (FAILED(create_result)) return create_result;
    user_data_folder = folder ? folder : L"";
    environment_variables.clear();
    for (const wchar_t* name :
         {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
          L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
          L"WEBVIEW2_USER_DATA_FOLDER", L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"}) {
        wchar_t value[512] = {};
        if (::GetEnvironmentVariableW(name, value, 512) > 0) environment_variables[name] = value;
    }
    schemes.clear();
    // What the runtime reads of the options, before the environment exists.
    Ptr<ICoreWebView2EnvironmentOptions4> with_schemes;
    if (options)
        options->QueryInterface(IID_ICoreWebView2EnvironmentOptions4,
                                reinterpret_cast<void**>(with_schemes.put()));
    if (with_schemes) {
        UINT32 count = 0;
        ICoreWebView2CustomSchemeRegistration** list = nullptr;
        if (SUCCEEDED(with_schemes->GetCustomSchemeRegistrations(&count, &list))) {
            for (UINT32 i = 0; i < count; ++i) {
                shell::com::TaskString name;
                Scheme scheme;
                list[i]->get_SchemeName(name.put());
                scheme.name = narrow(name.view());
                list[i]->get_TreatAsSecure(&scheme.secure);
                list[i]->get_HasAuthorityComponent(&scheme.authority);
                schemes.push_back(scheme);
                list[i]->Release();
            }
            ::CoTaskMemFree(list);
        }
    }
    auto handler = Ptr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(done);
    loop.post([this, handler]() {
        if (FAILED(completion_result)) {
            handler->Invoke(completion_result, nullptr);
            return;
        }
        auto environment = make<Environment>(loop);
        environments.push_back(environment);
        handler->Invoke(S_OK, environment.get());
    });
    return S_OK;
}

}  // namespace kestrone::fake
