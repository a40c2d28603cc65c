#pragma once

// Windows only: the window "main" and its WebView2 web view, from inside. Its
// parts have a file each: the Win32 window, its messages and the program's
// run (shell_win.cpp); the web view's start-up, settings and subscriptions
// (shell_setup_win.cpp); navigation, certificates and process failures
// (shell_navigation_win.cpp); the page's messages, its frames and the
// operations it runs (shell_messages_win.cpp).
//
// Everything here runs on the window's thread, the one that runs its message
// loop; only the event queue is shared with other threads.
#include <webview2_sdk.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_request.h"
#include "page/page_document.h"
#include "page/page_events.h"
#include "page/page_recovery.h"
#include "shell/com_win.h"
#include "shell/webview_window_win.h"
#include "shell_operations/shell_operations.h"

namespace kestrone::shell {

// Wide text for Win32 and WebView2; empty when `utf8` is not UTF-8.
std::wstring wide(std::string_view utf8);
// UTF-8 from the system's wide text, any unpaired half replaced.
std::string narrow(std::wstring_view units);
std::string hresult_text(HRESULT result);
// A certificate in PEM, compared without its line breaks: the runtime's and a
// file's may wrap differently.
std::string pem_body(std::string_view pem);

// The window's own messages: events wait for the page; a target waits to be
// opened outside.
constexpr UINT events_waiting = WM_APP + 1;
constexpr UINT target_waiting = WM_APP + 2;
// The folder chooser waits to be shown: it runs a modal loop of its own,
// which must never run inside a handler of the web view's.
constexpr UINT folder_chooser_waiting = WM_APP + 3;

// Everything of the window's on its thread: the Win32 window, the web view and
// what it shows. Only the event queue is shared with other threads.
class WebViewShell final : public bridge::ShellOperations {
public:
    WebViewShell(ApplicationContext context, page::UrlOpener opener, WebViewRuntime& runtime,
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

    bool run(std::string_view operation, const nlohmann::json& args,
             const access_policy::RequestSource& source,
             std::function<void(bridge::CommandReply)>& reply) override;

    // The system's folder chooser, shown once the message loop gets to it
    // (folder_chooser_win.cpp). While it is open, messages, requests
    // and events go on through its own loop.
    bridge::ChooserOpening pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                       std::string_view title,
                                       std::function<void(bridge::FolderChoice)> chosen) override;

private:
    void show_folder_chooser();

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
    void focus_web_view();
    RECT web_view_bounds() const;

    void serve_built_in_page(ICoreWebView2WebResourceRequestedEventArgs* args);
    void receive_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void attach_frame(ICoreWebView2Frame* frame);
    void refuse_frame_message(ICoreWebView2Frame* frame, ICoreWebView2WebMessageReceivedEventArgs* args);
    // Answers a request from its head alone with `refusal` (empty: "not
    // allowed" with its name), without reading the rest of the message.
    void refuse_unread(const std::string& source, std::wstring_view message, const std::string& refusal);
    // A new document commits in navigation `navigation`.
    void new_document(std::optional<std::uint64_t> navigation);
    // The pieces still waiting for the answer of a document already left, once
    // the navigation that left it has ended.
    void forget_documents_left(std::optional<std::uint64_t> navigation);
    // Tells the event queue whether the document shown now takes watch events.
    void offer_watch_events();
    void navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    // F5 and Ctrl+R reload in every build, also in one that keeps the
    // browser's other keys off; on our own page they ask for its address again.
    void accelerator_key_pressed(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
    void certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);
    void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void show_error_page(const std::string& address, const std::string& reason);
    void deliver_events(std::vector<page::QueuedEvent> piece, page::PageEventQueue::PieceInFlight in_flight);
    void new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);
    void open_target(const std::string& target, std::function<void(bridge::CommandReply)>& reply);
    void open_next_target();
    std::string current_source() const;

    ApplicationContext context_;
    page::UrlOpener opener_;
    WebViewRuntime& runtime_;
    std::function<void()> on_closed_;
    shell_operations::PortableOperations portable_operations_;
    std::shared_ptr<page::PageEventQueue> events_;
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

    page::PageDocument document_;
    // The random mark of the document's relay, which its every message
    // carries: set by the first listener it confirms, and then the only mark
    // that speaks for this document. Its address cannot tell a reload from
    // the document before it.
    std::string relay_mark_;
    // A piece of events posted to a document and not yet answered by it. A
    // document that is left still answers for its own (its answer may come
    // after the next one has begun), until the navigation that left it ends.
    struct PostedPiece {
        page::PageEventQueue::PieceInFlight in_flight;
        std::string relay_mark;  // of the document it went to
        bool left = false;       // that document is no longer the one shown
        // The navigation that left it, when the runtime said which.
        std::optional<std::uint64_t> left_in;
    };
    std::map<std::uint64_t, PostedPiece> pieces_posted_;  // by number
    std::uint64_t last_piece_ = 0;
    page::PageRecovery recovery_;
    std::string navigating_to_;
    // The navigation whose certificate the runtime is yet to ask about: the
    // one started last, until it ends otherwise than by its certificate.
    std::string navigation_in_progress_;
    bool next_document_is_offline_page_ = false;
    // The address that our page, once it shows, stands for.
    std::string offline_page_address_;
    int failed_attempts_ = 0;
    // Targets to open outside, once the handler that asked has returned.
    struct WaitingOpen {
        std::wstring target;
        std::function<void(bridge::CommandReply)> reply;
    };
    std::deque<WaitingOpen> opens_waiting_;
    std::string failure_;
    bool runtime_missing_ = false;

    // Set from the call until the chooser has closed: one at a time.
    std::function<void(bridge::FolderChoice)> folder_chosen_;
    std::optional<std::filesystem::path> chooser_start_;
    std::wstring chooser_title_;
};

}  // namespace kestrone::shell
