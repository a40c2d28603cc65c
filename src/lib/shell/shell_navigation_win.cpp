// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
// clang-format on

#include "page/built_in_pages.h"
#include "page/page_text.h"
#include "shell/webview_shell_win.h"

// What the web view shows: our own pages, each new document, navigations that
// fail, certificates and the engine's processes failing. On the window's
// thread, as all of the window.
namespace kestrone::shell {
namespace {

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

// A server that sent an answer, an error of its own included (a 404, a
// proxy's sign-in page), was reached: its page is what the window shows. A
// runtime too old to say counts as none.
bool answered_by_server(ICoreWebView2NavigationCompletedEventArgs* args) {
    const auto with_status = com::Ptr<ICoreWebView2NavigationCompletedEventArgs>::share(args)
                                 .query<ICoreWebView2NavigationCompletedEventArgs2>(
                                     IID_ICoreWebView2NavigationCompletedEventArgs2);
    int code = 0;
    return with_status && SUCCEEDED(with_status->get_HttpStatusCode(&code)) && code > 0;
}

// Addresses that load a document in the window; any other scheme is handed to
// the desktop, or refused.
bool shows_a_page(std::string_view address) {
    return address.starts_with("https://") || address.starts_with("http://") ||
           address.starts_with("kestrone:");
}

// F5 alone or with Shift or Ctrl, and Ctrl+R with or without Shift, as in a
// browser; with Alt or the Windows key it is some other key. Read while the
// runtime raises the key's event, for the key's own message.
bool is_reload_key(UINT key) {
    const auto down = [](int modifier) { return ::GetKeyState(modifier) < 0; };
    if (down(VK_MENU) || down(VK_LWIN) || down(VK_RWIN)) return false;
    return key == VK_F5 || (key == 'R' && down(VK_CONTROL));
}

}  // namespace

std::string WebViewShell::current_source() const {
    com::TaskString source;
    if (!web_view_ || FAILED(web_view_->get_Source(source.put()))) return {};
    return narrow(source.view());
}

void WebViewShell::new_document(std::optional<std::uint64_t> navigation) {
    document_ = page::PageDocument(current_source(), next_document_is_offline_page_);
    relay_mark_.clear();
    next_document_is_offline_page_ = false;
    if (!document_.offline_page() && recovery_.gave_up()) recovery_.reset();
    // The document left may have run its listeners for a piece and still be
    // on its way to say so: its messages are not ordered with the runtime's
    // navigation events. Its pieces wait for its answer until the navigation
    // that left it ends, and the queue hands this document no watch events
    // before them meanwhile. Those of a document left earlier wait for this
    // navigation too: the one that left that document may never end once
    // this one has begun.
    for (auto& [number, piece] : pieces_posted_) {
        piece.left = true;
        piece.left_in = navigation;
    }
    offer_watch_events();
}

void WebViewShell::forget_documents_left(std::optional<std::uint64_t> navigation) {
    // Off the list before they are answered: an answer runs receipts and
    // what waited for the page.
    std::vector<page::PageEventQueue::PieceInFlight> unanswered;
    for (auto at = pieces_posted_.begin(); at != pieces_posted_.end();) {
        PostedPiece& piece = at->second;
        if (piece.left && (!navigation || !piece.left_in || *piece.left_in == *navigation)) {
            unanswered.push_back(std::move(piece.in_flight));
            at = pieces_posted_.erase(at);
        } else {
            ++at;
        }
    }
    // The document left never said that it took them: the next document
    // that listens gets them.
    for (page::PageEventQueue::PieceInFlight& piece : unanswered) piece.answer(false);
}

void WebViewShell::offer_watch_events() {
    events_->set_taker(document_.number(),
                       document_.takes_watch_events(context_.grant, context_.configuration.window.label));
}

void WebViewShell::serve_built_in_page(ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ptr<ICoreWebView2WebResourceRequest> request;
    com::TaskString uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) return;
    Result<access_policy::WebUrl> url = access_policy::parse_web_url(narrow(uri.view()));
    const page::BuiltInPage* page =
        url.ok() && url.value().scheme == "kestrone" && url.value().host == "localhost"
            ? page::find_built_in_page(context_.pages, url.value().path)
            : nullptr;
    Result<std::string> html =
        page ? page::expand_built_in_page(*page) : Result<std::string>::failure("not found");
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

void WebViewShell::navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    UINT64 navigation = 0;
    forget_documents_left(SUCCEEDED(args->get_NavigationId(&navigation))
                              ? std::optional<std::uint64_t>(navigation)
                              : std::nullopt);
    BOOL success = FALSE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_IsSuccess(&success);
    args->get_WebErrorStatus(&status);
    // With a development certificate, the certificate event follows a failed
    // navigation and decides; its refusal shows the offline page.
    const bool certificate_decides = !success && !development_pem_.empty() && is_certificate_error(status);
    if (!certificate_decides) navigation_in_progress_.clear();
    if (success || answered_by_server(args)) {
        if (!document_.offline_page()) failed_attempts_ = 0;
        return;
    }
    // Stopped by us or by the page, or a sign-in that the page asks for: no
    // failure to show.
    if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ||
        status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED ||
        status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED)
        return;
    // A mailto: or tel: link ends here too once its launch was cancelled:
    // the page it was clicked on stays.
    if (!shows_a_page(navigating_to_)) return;
    if (certificate_decides) return;
    show_error_page(navigating_to_, navigation_failure_reason(status));
}

void WebViewShell::accelerator_key_pressed(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    if (FAILED(args->get_KeyEventKind(&kind)) || kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN ||
        FAILED(args->get_VirtualKey(&key)) || !is_reload_key(key))
        return;
    // Our page is a string document, which the runtime's reload would not
    // turn back into the address it stands for: the key asks for that
    // address again in its place, as our page's own retry does, and as a
    // reload does in the Linux window.
    if (document_.offline_page() && !offline_page_address_.empty()) {
        args->put_Handled(TRUE);
        if (web_view_) {
            const auto done = com::callback<ICoreWebView2ExecuteScriptCompletedHandler,
                                            IID_ICoreWebView2ExecuteScriptCompletedHandler>(
                [](HRESULT, LPCWSTR) { return S_OK; });
            web_view_->ExecuteScript(
                wide("location.replace(" + page::script_string(offline_page_address_) + ")").c_str(),
                done.get());
        }
        return;
    }
    // The runtime's own reload, as with every browser key on: the page has
    // the key as it would have it then.
    if (const auto browser_key = com::Ptr<ICoreWebView2AcceleratorKeyPressedEventArgs>::share(args)
                                     .query<ICoreWebView2AcceleratorKeyPressedEventArgs2>(
                                         IID_ICoreWebView2AcceleratorKeyPressedEventArgs2))
        browser_key->put_IsBrowserAcceleratorKeyEnabled(TRUE);
}

// Every request with a certificate that fails is asked about, each image and
// script too; only the navigation's own refusal replaces the page, and any
// other refused request is cancelled alone.
void WebViewShell::certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
    com::TaskString uri;
    com::Ptr<ICoreWebView2Certificate> certificate;
    com::TaskString pem;
    args->get_RequestUri(uri.put());
    const std::string address = narrow(uri.view());
    const bool trusted = page::host_of(address) == page::host_of(context_.companion_origin) &&
                         SUCCEEDED(args->get_ServerCertificate(certificate.put())) && certificate &&
                         SUCCEEDED(certificate->ToPemEncoding(pem.put())) &&
                         pem_body(narrow(pem.view())) == development_pem_;
    args->put_Action(trusted ? COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW
                             : COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    const bool the_navigation = !navigation_in_progress_.empty() && address == navigation_in_progress_;
    if (the_navigation) navigation_in_progress_.clear();
    if (!trusted && the_navigation)
        show_error_page(address,
                        "the service's certificate is not one this program can trust, so no connection "
                        "was made");
}

void WebViewShell::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (FAILED(args->get_ProcessFailedKind(&kind))) return;
    // A page that is only busy (a large burst of lines, say) is reported as
    // unresponsive every few seconds: it is left alone. A frame's own
    // process leaves the top document, and its relay, as they are.
    if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
        kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
        return;
    // The document went with its process, and with it whatever it had not
    // answered: no answer can come from it any more.
    pieces_posted_.clear();
    document_ = page::PageDocument();
    relay_mark_.clear();
    offer_watch_events();
    if (!recovery_.reload_after_death(page::PageRecovery::Clock::now())) {
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED && web_view_) {
            next_document_is_offline_page_ = true;
            offline_page_address_ = context_.companion_origin + "/";
            web_view_->NavigateToString(
                wide(page::crashed_page_html(context_.configuration.identity.product_name,
                                             context_.companion_origin + "/", "its process ended"))
                    .c_str());
            return;
        }
        // Without a browser process there is no web view to show our page
        // in; the window stays empty until the player closes it.
        close_web_view();
        return;
    }
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
        if (web_view_) web_view_->Reload();
        return;
    }
    // Every object of the old browser process is dead: start again from the
    // environment, with the start page.
    close_web_view();
    create_environment();
}

// Words of our own in place of the engine's error page: for the companion
// service with retries, for any other address with the way back. Nothing on
// them goes on past a refused certificate, and the bridge refuses them.
void WebViewShell::show_error_page(const std::string& address, const std::string& reason) {
    if (!web_view_) return;
    const std::string html =
        page::error_page_html(context_.configuration.identity.product_name, context_.companion_origin,
                              address, reason, failed_attempts_);
    next_document_is_offline_page_ = true;
    offline_page_address_ = address;
    web_view_->NavigateToString(wide(html).c_str());
}

}  // namespace kestrone::shell
