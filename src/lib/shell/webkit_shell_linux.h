#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/page_request.h"
#include "page/page_document.h"
#include "page/page_recovery.h"
#include "shell/glib_ptr_linux.h"
#include "shell/shell.h"
#include "shell_operations/shell_operations.h"

// The window "main" on GTK 3 with a WebKitGTK web view. Everything here runs
// on the thread that runs GTK's main loop; only the event queue is shared.
namespace kestrone::shell {

class WebKitShell final : public bridge::ShellOperations {
public:
    // Needs GTK initialised. Builds the window, the web view and its
    // profile, and starts loading the start page.
    static Result<std::unique_ptr<WebKitShell>> create(ApplicationContext context, page::UrlOpener opener);

    ~WebKitShell() override;
    WebKitShell(const WebKitShell&) = delete;
    WebKitShell& operator=(const WebKitShell&) = delete;

    // The shell operations that need the window (events, link opening, the
    // window's and web view's reads, and the developer tools in a build that
    // has them), then those that every host has.
    bool run(std::string_view operation, const nlohmann::json& args,
             const access_policy::RequestSource& source,
             std::function<void(bridge::CommandReply)>& reply) override;

    // GTK's folder chooser (the desktop portal's where one runs), above the
    // window, whose page takes no input while it is open; it does not hold up
    // the main loop, so requests and events go on meanwhile.
    bridge::ChooserOpening pick_folder(const std::optional<std::filesystem::path>& start_folder,
                                       std::string_view title,
                                       std::function<void(bridge::FolderChoice)> chosen) override;

private:
    WebKitShell(ApplicationContext context, page::UrlOpener opener);

    Result<Done> build();
    Result<Done> make_web_context();
    void make_content_manager();
    void make_window();

    // Signal handlers; each catches at its edge.
    static void on_destroy(GtkWidget*, gpointer self) noexcept;
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self) noexcept;
    static gboolean on_load_failed_with_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                                   GTlsCertificateFlags, gpointer self) noexcept;
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) noexcept;
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self) noexcept;
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self) noexcept;
    static void serve_built_in_page(WebKitURISchemeRequest* request, gpointer self) noexcept;
    static void on_folder_chooser_response(GtkNativeDialog* chooser, gint response, gpointer self) noexcept;
    void close_folder_chooser();

    void receive_request(JSCValue* message, WebKitScriptMessageReply* reply);
    void deliver_events(std::vector<page::QueuedEvent> piece, page::PageEventQueue::PieceInFlight in_flight);
    static void on_events_delivered(GObject* view, GAsyncResult* result, gpointer in_flight) noexcept;
    void show_error_page(const std::string& address, const std::string& reason);
    // Tells the event queue whether the document shown now takes watch events.
    void offer_watch_events();
    access_policy::RequestSource current_source() const;

    void open_target(const nlohmann::json& args, std::function<void(bridge::CommandReply)>& reply);
    bool run_window_read(std::string_view operation, const nlohmann::json& args,
                         std::function<void(bridge::CommandReply)>& reply);
    // Opens the web inspector, or closes it when it is open.
    void toggle_developer_tools();

    ApplicationContext context_;
    page::UrlOpener opener_;
    shell_operations::PortableOperations portable_operations_;
    std::shared_ptr<page::PageEventQueue> events_ = std::make_shared<page::PageEventQueue>();
    // Wakes GTK's main loop to drain events_; goes before the queue does.
    source_ptr drain_source_;

    gobject_ptr<WebKitWebContext> web_context_;
    gobject_ptr<WebKitUserContentManager> content_;
    gobject_ptr<GtkWidget> window_;  // GTK keeps the window alive while it is open; this ref outlives it
    gobject_ptr<GtkWidget> view_;
    // Open while set; goes before the window does.
    gobject_ptr<GtkFileChooserNative> folder_chooser_;
    std::function<void(bridge::FolderChoice)> folder_chosen_;

    // Set at every commit, so that a request is judged by the page that
    // really runs.
    page::PageDocument document_;
    bool next_commit_is_error_page_ = false;
    int failed_attempts_ = 0;  // the companion service's loads that failed in a row
    page::PageRecovery recovery_;
};

}  // namespace kestrone::shell
