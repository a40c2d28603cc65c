#include <charconv>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "page/built_in_pages.h"
#include "page/inspection_environment.h"
#include "page/page_text.h"
#include "shell/webkit_shell_linux.h"

namespace kestrone::embedded {
extern const unsigned char bridge_relay_linux_js[];
extern const std::size_t bridge_relay_linux_js_size;
}  // namespace kestrone::embedded

namespace kestrone::shell {
namespace {

using nlohmann::json;

// The script world of the bridge relay. Page scripts cannot run in it, and
// the message handler exists only there.
constexpr const char* bridge_world = "kestrone-bridge";
constexpr const char* message_handler = "kestrone";
constexpr const char* local_scheme = "kestrone";

// A render node is what a GPU driver offers for drawing; a machine without
// one has only software rendering.
bool has_gpu_render_node() {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().native().starts_with("renderD")) return true;
    return false;
}

// A property of the request object, as bytes: a NUL inside a name must not
// cut it short into some other name.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    gobject_ptr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
    gbytes_ptr bytes(jsc_value_to_string_as_bytes(value.get()));
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
}

// Wakes GTK's main loop to drain the event queue: armed from any thread by
// setting its ready time, run on the window's thread.
struct DrainSource {
    GSource source;
    page::PageEventQueue* queue;  // the shell destroys the source before the queue goes
};

gboolean dispatch_drain(GSource* source, GSourceFunc, gpointer) noexcept {
    // Disarmed first: the queue arms it again only once this drain has begun.
    g_source_set_ready_time(source, -1);
    try {
        reinterpret_cast<DrainSource*>(source)->queue->drain();
    } catch (...) {
        // Lost, like any event whose delivery fails.
    }
    return G_SOURCE_CONTINUE;
}

source_ptr attach_drain_source(page::PageEventQueue& queue) {
    static GSourceFuncs drain_functions = {nullptr, nullptr, &dispatch_drain, nullptr, nullptr, nullptr};
    source_ptr source(g_source_new(&drain_functions, sizeof(DrainSource)));
    reinterpret_cast<DrainSource*>(source.get())->queue = &queue;
    // Below input and drawing, as an idle callback would be.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT_IDLE);
    g_source_set_ready_time(source.get(), -1);
    g_source_attach(source.get(), nullptr);
    return source;
}

using date_time_ptr = std::unique_ptr<GDateTime, GlibRelease<g_date_time_unref>>;

date_time_ptr certificate_date(GTlsCertificate* certificate, const char* property) {
    GDateTime* date = nullptr;
    g_object_get(certificate, property, &date, nullptr);
    return date_time_ptr(date);
}

std::string utc_text(GDateTime* date) {
    date_time_ptr utc(g_date_time_to_utc(date));
    gchar_ptr text(utc ? g_date_time_format(utc.get(), "%Y-%m-%d %H:%M:%S UTC") : nullptr);
    return text ? text.get() : "?";
}

// A development certificate that has expired, is not valid yet or is made out
// to another host would be trusted all the same once pinned; the program
// refuses to start with one instead. (Verifying without an authority checks
// only the name, so the dates are compared here.)
Result<Done> check_development_certificate(GTlsCertificate* certificate, const std::string& file,
                                           const std::string& host) {
    const std::string refused = "the development certificate " + file + " cannot be trusted: ";
    const date_time_ptr now(g_date_time_new_now_utc());
    const date_time_ptr valid_from = certificate_date(certificate, "not-valid-before");
    const date_time_ptr valid_until = certificate_date(certificate, "not-valid-after");
    if (!valid_from || !valid_until)
        return Result<Done>::failure(refused + "it gives no period in which it is valid");
    if (g_date_time_compare(now.get(), valid_until.get()) > 0)
        return Result<Done>::failure(refused + "it expired on " + utc_text(valid_until.get()));
    if (g_date_time_compare(now.get(), valid_from.get()) < 0)
        return Result<Done>::failure(refused + "it is not valid before " + utc_text(valid_from.get()));
    gobject_ptr<GSocketConnectable> identity(g_network_address_new(host.c_str(), 443));
    if (g_tls_certificate_verify(certificate, identity.get(), nullptr) & G_TLS_CERTIFICATE_BAD_IDENTITY)
        return Result<Done>::failure(refused + "it does not name the companion host " + host);
    return Result<Done>::success({});
}

void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserContentInjectedFrames frames, const char* world) {
    std::unique_ptr<WebKitUserScript, GlibRelease<webkit_user_script_unref>> script(
        world ? webkit_user_script_new_for_world(source.c_str(), frames,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

// The program prints nothing and uploads nothing, and the engine's own
// dialogs for both are modal: any frame could hold the window behind one,
// print() again the moment it closed, and keep a close from ending the
// program. A page gets neither.
gboolean refuse_printing(WebKitWebView*, WebKitPrintOperation*, gpointer) noexcept { return TRUE; }

gboolean refuse_file_choosing(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) noexcept {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
}

// F5 alone or with Shift or Ctrl, and Ctrl+R with or without Shift, reload
// the page as in a browser: with Shift, or as Ctrl+F5, from the service
// rather than the cache. With Alt or Super it is some other key. Connected
// after the window's own handling, which hands the key to the page first:
// the engine gives a key back to the window only when the page did not take
// it (preventDefault), so a page can keep these keys as it can in a browser.
// On our own page for an address that failed, the engine's reload asks for
// that address again.
gboolean reload_on_key(GtkWidget* window, GdkEventKey* key, gpointer view) noexcept {
    auto state = static_cast<GdkModifierType>(key->state);
    // Super and the like come from the X server as Mod4 and its kind.
    gdk_keymap_add_virtual_modifiers(gdk_keymap_get_for_display(gtk_widget_get_display(window)), &state);
    const guint modifiers = state & gtk_accelerator_get_default_mod_mask();
    const bool ctrl = modifiers & GDK_CONTROL_MASK;
    const guint keyval = gdk_keyval_to_lower(key->keyval);
    if ((modifiers & ~(GDK_SHIFT_MASK | GDK_CONTROL_MASK)) ||
        !(keyval == GDK_KEY_F5 || (keyval == GDK_KEY_r && ctrl)))
        return FALSE;
    if ((modifiers & GDK_SHIFT_MASK) || (keyval == GDK_KEY_F5 && ctrl))
        webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(view));
    else
        webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
    return TRUE;
}

}  // namespace

Result<std::unique_ptr<WebKitShell>> WebKitShell::create(ApplicationContext context, page::UrlOpener opener) {
    std::unique_ptr<WebKitShell> shell(new WebKitShell(std::move(context), std::move(opener)));
    Result<Done> built = shell->build();
    if (!built.ok()) return Result<std::unique_ptr<WebKitShell>>::failure(built.error());
    return Result<std::unique_ptr<WebKitShell>>::success(std::move(shell));
}

WebKitShell::WebKitShell(ApplicationContext context, page::UrlOpener opener)
    : context_(std::move(context)), opener_(std::move(opener)) {}

WebKitShell::~WebKitShell() {
    events_->close();
    close_folder_chooser();
    if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
    if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (web_context_) g_signal_handlers_disconnect_by_data(web_context_.get(), this);
}

Result<Done> WebKitShell::build() {
    Result<Done> made = make_web_context();
    if (!made.ok()) return made;
    make_content_manager();
    make_window();
    drain_source_ = attach_drain_source(*events_);
    events_->connect(
        [source = drain_source_.get()]() { g_source_set_ready_time(source, 0); },
        [this](std::vector<page::QueuedEvent> piece, page::PageEventQueue::PieceInFlight in_flight) {
            deliver_events(std::move(piece), std::move(in_flight));
        });
    const std::string start =
        std::string(access_policy::local_origin) + "/" + context_.configuration.window.start_page;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_.get()), start.c_str());
    return Result<Done>::success({});
}

Result<Done> WebKitShell::make_web_context() {
    const std::string& identifier = context_.configuration.identity.identifier;
    gobject_ptr<WebKitWebsiteDataManager> data;
    if (context_.configuration.window.private_browsing) {
        data.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        // The user's data folder, under the application's identifier: cookies
        // and local storage of the companion service last from run to run.
        gchar_ptr data_folder(g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr));
        gchar_ptr cache_folder(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr));
        data.reset(webkit_website_data_manager_new("base-data-directory", data_folder.get(),
                                                   "base-cache-directory", cache_folder.get(), nullptr));
        gchar_ptr cookies(g_build_filename(data_folder.get(), "cookies.sqlite", nullptr));
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data.get()), cookies.get(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(&WebKitShell::on_download_started),
                     this);
    webkit_web_context_register_uri_scheme(web_context_.get(), local_scheme,
                                           &WebKitShell::serve_built_in_page, this, nullptr);

    if (!context_.development_certificate.empty()) {
        // Trusts this one certificate for the companion host and nothing else;
        // every other certificate is checked as always. The engine takes a
        // pinned certificate as it is, so its dates and name are checked here.
        GError* raw_error = nullptr;
        gobject_ptr<GTlsCertificate> certificate(
            g_tls_certificate_new_from_file(context_.development_certificate.c_str(), &raw_error));
        gerror_ptr error(raw_error);
        if (!certificate)
            return Result<Done>::failure("cannot read the development certificate " +
                                         context_.development_certificate + ": " + error->message);
        const std::string host = page::host_of(context_.companion_origin);
        if (host.empty())
            return Result<Done>::failure("the companion origin " + context_.companion_origin +
                                         " has no host");
        Result<Done> usable =
            check_development_certificate(certificate.get(), context_.development_certificate, host);
        if (!usable.ok()) return usable;
        webkit_web_context_allow_tls_certificate_for_host(web_context_.get(), certificate.get(),
                                                          host.c_str());
    }
    return Result<Done>::success({});
}

void WebKitShell::make_content_manager() {
    content_.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), message_handler,
                                                                           bridge_world);
    g_signal_connect(content_.get(), "script-message-with-reply-received::kestrone",
                     G_CALLBACK(&WebKitShell::on_script_message), this);
    add_script(content_.get(), context_.page_interface_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
               nullptr);
    add_script(content_.get(), context_.link_interception_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
               nullptr);
    const std::string relay(reinterpret_cast<const char*>(embedded::bridge_relay_linux_js),
                            embedded::bridge_relay_linux_js_size);
    add_script(content_.get(), relay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, bridge_world);
}

void WebKitShell::make_window() {
    const configuration::WindowSettings& settings = context_.configuration.window;
    gobject_ptr<WebKitSettings> view_settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(view_settings.get(), TRUE);
    webkit_settings_set_enable_developer_extras(view_settings.get(), context_.developer_tools);
    // A page that Back brings back is loaded anew. One restored from the page
    // cache would hold listener ids that the window forgot when the page was
    // left, and hear nothing without knowing it.
    webkit_settings_set_enable_page_cache(view_settings.get(), FALSE);
    // Without a GPU, WebKit composites in software: measured beside Chromium,
    // that put the page on screen later and used a third more memory than
    // drawing without compositing. A machine with a GPU keeps WebKit's choice.
    if (!has_gpu_render_node())
        webkit_settings_set_hardware_acceleration_policy(view_settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_.reset(GTK_WIDGET(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                     content_.get(), "settings", view_settings.get(), nullptr))));
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&WebKitShell::on_load_changed), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(&WebKitShell::on_load_failed), this);
    g_signal_connect(view_.get(), "load-failed-with-tls-errors",
                     G_CALLBACK(&WebKitShell::on_load_failed_with_tls_errors), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&WebKitShell::on_decide_policy), this);
    g_signal_connect(view_.get(), "web-process-terminated",
                     G_CALLBACK(&WebKitShell::on_web_process_terminated), this);
    g_signal_connect(view_.get(), "print", G_CALLBACK(&refuse_printing), nullptr);
    g_signal_connect(view_.get(), "run-file-chooser", G_CALLBACK(&refuse_file_choosing), nullptr);

    // GTK owns an open window; our reference keeps the object (not the
    // window) valid until the shell goes.
    window_ = add_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorated);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_accept_focus(window, TRUE);
    const WindowIcon& icon = context_.window_icon;
    if (icon.size > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.size) * icon.size * 4) {
        gbytes_ptr pixels(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
        gobject_ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                icon.size, icon.size, icon.size * 4));
        gtk_window_set_icon(window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window), view_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&WebKitShell::on_destroy), this);
    g_signal_connect_object(window, "key-press-event", G_CALLBACK(&reload_on_key), view_.get(),
                            G_CONNECT_AFTER);
    if (settings.maximized) gtk_window_maximize(window);
    if (settings.fullscreen) gtk_window_fullscreen(window);
    if (settings.visible) {
        gtk_widget_show_all(window_.get());
        if (settings.focused) gtk_window_present(window);
    }
}

access_policy::RequestSource WebKitShell::current_source() const {
    return {context_.configuration.window.label, document_.url()};
}

void WebKitShell::on_destroy(GtkWidget*, gpointer data) noexcept {
    try {
        auto* self = static_cast<WebKitShell*>(data);
        self->events_->close();
        self->close_folder_chooser();
    } catch (...) {
        // The process ends in a moment; events that still come are dropped.
    }
    gtk_main_quit();
}

// The program writes no files, and a page or any of its frames could
// otherwise save whatever it likes into the user's download folder, or the
// home folder, with no question asked.
void WebKitShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    webkit_download_cancel(download);
}

void WebKitShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<WebKitShell*>(data);
    try {
        // From here on the old document is gone: its listeners with it, and
        // its requests are judged by the new address (and refused, as the
        // relay reports an address of another origin).
        const char* uri = webkit_web_view_get_uri(view);
        self->document_ = page::PageDocument(uri ? uri : "", self->next_commit_is_error_page_);
        self->next_commit_is_error_page_ = false;
        if (!self->document_.offline_page()) {
            self->failed_attempts_ = 0;
            // Only the player's Reload leaves our page for another.
            if (self->recovery_.gave_up()) self->recovery_.reset();
        }
    } catch (...) {
        self->document_ = page::PageDocument("", true);
    }
    try {
        self->offer_watch_events();
    } catch (...) {
        // The queue keeps the document before as the one it offers to.
    }
}

void WebKitShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) noexcept {
    // The program's own end of the web process is no failure.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<WebKitShell*>(data);
    try {
        // The document went with its process: nothing in flight reached it,
        // and nothing more goes there.
        self->document_ = page::PageDocument("", true);
        self->offer_watch_events();
        const std::string cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                      ? "it used more memory than it may"
                                      : "it crashed";
        const char* uri = webkit_web_view_get_uri(view);
        const std::string address =
            uri && page::origin_of(uri) == page::origin_of(self->context_.companion_origin)
                ? std::string(uri)
                : self->context_.companion_origin + "/";
        if (self->recovery_.reload_after_death(page::PageRecovery::Clock::now())) {
            webkit_web_view_load_uri(view, address.c_str());
            return;
        }
        const std::string html = page::crashed_page_html(self->context_.configuration.identity.product_name,
                                                         self->context_.companion_origin + "/", cause);
        self->next_commit_is_error_page_ = true;
        webkit_web_view_load_alternate_html(view, html.c_str(), address.c_str(), nullptr);
    } catch (...) {
        // The window stays as it is; the player can still close it.
    }
}

void WebKitShell::offer_watch_events() {
    events_->set_taker(document_.number(),
                       document_.takes_watch_events(context_.grant, context_.configuration.window.label));
}

gboolean WebKitShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                     gpointer data) noexcept {
    // A load that we or the page stopped is no failure to show.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    try {
        static_cast<WebKitShell*>(data)->show_error_page(uri ? uri : "",
                                                         error ? error->message : "unknown error");
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

gboolean WebKitShell::on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                     GTlsCertificateFlags, gpointer data) noexcept {
    try {
        static_cast<WebKitShell*>(data)->show_error_page(
            uri ? uri : "",
            "the service's certificate is not one this program can trust, so no connection was made");
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void WebKitShell::show_error_page(const std::string& address, const std::string& reason) {
    const std::string html =
        page::error_page_html(context_.configuration.identity.product_name, context_.companion_origin,
                              address, reason, failed_attempts_);
    next_commit_is_error_page_ = true;
    webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(view_.get()), html.c_str(), address.c_str(), nullptr);
}

gboolean WebKitShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) noexcept {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A file dropped on the window would replace the companion page with the
    // file; the window never shows local files.
    if (uri && g_str_has_prefix(uri, "file:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void WebKitShell::serve_built_in_page(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* self = static_cast<WebKitShell*>(data);
    try {
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const page::BuiltInPage* page = page::host_of(uri) == "localhost" && path
                                            ? page::find_built_in_page(self->context_.pages, path)
                                            : nullptr;
        Result<std::string> html = page ? page::expand_built_in_page(*page)
                                        : Result<std::string>::failure("no built-in page " + uri);
        if (!html.ok()) {
            gerror_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, html.error().c_str()));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        const gsize size = html.value().size();
        gbytes_ptr bytes(g_bytes_new(html.value().data(), size));
        gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size), "text/html");
    } catch (const std::exception& failure) {
        gerror_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, failure.what()));
        webkit_uri_scheme_request_finish_error(request, error.get());
    } catch (...) {
        gerror_ptr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

gboolean WebKitShell::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer data) noexcept {
    try {
        static_cast<WebKitShell*>(data)->receive_request(message, reply);
    } catch (const std::exception& failure) {
        // Only reached before the request had its reply channel.
        gobject_ptr<JSCValue> value(jsc_value_new_string(
            jsc_value_get_context(message),
            json{{"ok", false}, {"value", std::string("internal error: ") + failure.what()}}.dump().c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "internal error");
    }
    return TRUE;
}

void WebKitShell::receive_request(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
    std::shared_ptr<WebKitScriptMessageReply> reply(webkit_script_message_reply_ref(raw_reply),
                                                    &webkit_script_message_reply_unref);
    std::shared_ptr<JSCContext> js(static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message))),
                                   &g_object_unref);
    // The page-side code rejects with the plain string itself: an error
    // reply would reach the page as an Error object.
    std::function<void(bridge::CommandReply)> answer = [reply, js](bridge::CommandReply command_reply) {
        const std::string text = page::reply_text(std::move(command_reply));
        gobject_ptr<JSCValue> value(jsc_value_new_string(js.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), value.get());
    };

    // The relay says when the page has its handler for a listener: only then
    // may pieces for that listener go to the page, since a piece can overtake
    // the listen's reply on its way. Ids are unique for the whole run, so
    // only a listener of the document shown now can be meant.
    if (const std::optional<std::string> listening =
            jsc_value_is_object(message) ? string_property(message, "listening") : std::nullopt) {
        std::uint64_t id = 0;
        const auto [end, error] =
            std::from_chars(listening->data(), listening->data() + listening->size(), id);
        if (error == std::errc() && end == listening->data() + listening->size() &&
            document_.confirm_listener(id))
            offer_watch_events();
        answer(bridge::CommandReply::success(nullptr));
        return;
    }
    const std::optional<std::string> cmd =
        jsc_value_is_object(message) ? string_property(message, "cmd") : std::nullopt;
    const std::optional<std::string> page_address = cmd ? string_property(message, "url") : std::nullopt;
    const std::optional<std::string> page_origin = cmd ? string_property(message, "origin") : std::nullopt;
    if (!cmd || !page_address || !page_origin) {
        answer(bridge::CommandReply::failure("the request is not one the bridge understands"));
        return;
    }
    const access_policy::RequestSource source = current_source();
    // The relay reads its address from the document it runs in. When that is
    // not the committed document's origin, the request comes from a document
    // that is being left or has just been replaced: it is not the page the
    // grant was judged for.
    // The relay also reads the document's own origin. A document that its
    // service sent sandboxed (a preview, user content) has the companion's
    // address but an opaque origin, "null", which matches no address: the
    // grant covers the companion's documents, not whatever its server sends
    // under its addresses with that origin taken away.
    if (document_.offline_page() || page::origin_of(*page_address).empty() ||
        page::origin_of(*page_address) != page::origin_of(document_.url()) ||
        *page_origin != page::origin_of(*page_address)) {
        answer(bridge::CommandReply::failure(access_policy::not_allowed_text(*cmd)));
        return;
    }
    // Judged before the arguments are even read: a page that may not send
    // this must not make the program parse megabytes first.
    if (!bridge::may_send(*cmd, source, context_.grant)) {
        answer(bridge::CommandReply::failure(access_policy::not_allowed_text(*cmd)));
        return;
    }
    // Only the relay can post here, and it sends nothing above the request
    // cap in characters; the cap in bytes is checked before anything parses.
    auto arguments =
        page::request_arguments(string_property(message, "args"), string_property(message, "bytes"));
    if (!arguments.ok()) {
        answer(bridge::CommandReply::failure(arguments.error()));
        return;
    }
    page::serve_window_request({*cmd, std::move(arguments.value())}, source, context_.grant, this, events_,
                               std::move(answer));
}

void WebKitShell::deliver_events(std::vector<page::QueuedEvent> piece,
                                 page::PageEventQueue::PieceInFlight in_flight) {
    if (!document_.covered(context_.grant, context_.configuration.window.label)) return;
    // One evaluation for the whole piece; the relay hands each event only to
    // listeners that this document registered.
    const std::string items = document_.delivery_items(piece);
    if (items.empty()) {
        // Nothing here that this document listens for: a taker has all it
        // wants of the piece (a new session, say, when it hears only lines).
        in_flight.answer(document_.takes_watch_events(context_.grant, context_.configuration.window.label));
        return;
    }
    const std::string script = "__kestroneDeliver(" + items + ")";
    piece.clear();
    // The relay's answer says whether it took the piece; the queue keeps the
    // piece's watch events until then, and never runs ahead of the page by
    // more than its bound.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_.get()), script.data(),
                                        static_cast<gssize>(script.size()), bridge_world, nullptr, nullptr,
                                        &WebKitShell::on_events_delivered,
                                        new page::PageEventQueue::PieceInFlight(std::move(in_flight)));
}

void WebKitShell::on_events_delivered(GObject* view, GAsyncResult* result, gpointer in_flight) noexcept {
    const std::unique_ptr<page::PageEventQueue::PieceInFlight> piece(
        static_cast<page::PageEventQueue::PieceInFlight*>(in_flight));
    GError* raw_error = nullptr;
    gobject_ptr<JSCValue> value(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    gerror_ptr error(raw_error);
    // An error (the document went first, or its process did) or any answer
    // but true: not taken.
    piece->answer(!error && value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()));
}

Result<Done> ApplicationBuilder::run(ApplicationContext context) {
    if (!url_opener_) {
        Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
        if (!opener.ok()) return Result<Done>::failure(opener.error());
        url_opener_ = std::move(opener.value());
    }
    // Before GTK and the engine start their threads, and before the engine's
    // processes inherit the environment.
    if (!context.developer_tools) page::clear_remote_inspection_variables();
    if (!gtk_init_check(nullptr, nullptr))
        return Result<Done>::failure("cannot open a display (no X11 or Wayland display is reachable)");
    // GTK has set the locale from the environment. Numbers the bridge writes
    // or reads must not turn into "1,5" under a German one.
    std::setlocale(LC_NUMERIC, "C");
    Result<std::unique_ptr<WebKitShell>> shell =
        WebKitShell::create(std::move(context), std::move(*url_opener_));
    if (!shell.ok()) return Result<Done>::failure(shell.error());
    gtk_main();
    return Result<Done>::success({});
}

}  // namespace kestrone::shell
