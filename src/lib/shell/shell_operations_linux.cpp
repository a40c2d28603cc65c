#include <optional>
#include <string>
#include <vector>

#include "page/window_reads.h"
#include "shell/webkit_shell_linux.h"

// The shell operations that a page may call and that need the window. The
// grant has already allowed each one by the time it arrives here.
namespace kestrone::shell {
namespace {

using bridge::CommandReply;
using nlohmann::json;

// GTK's window in the display's own pixels: GTK counts in scaled ones.
class GtkWindowFacts final : public page::WindowFacts {
public:
    GtkWindowFacts(GtkWidget* window, GtkWidget* view, const configuration::WindowSettings& settings)
        : widget_(window),
          window_(GTK_WINDOW(window)),
          view_(view),
          surface_(gtk_widget_get_window(window)),
          display_(gtk_widget_get_display(window)),
          scale_(gtk_widget_get_scale_factor(window)),
          settings_(settings) {}

    std::string title() override {
        const char* title = gtk_window_get_title(window_);
        return title ? title : "";
    }
    double scale_factor() override { return static_cast<double>(scale_); }
    page::PixelArea inner_area() override {
        page::PixelArea area;
        gtk_window_get_size(window_, &area.size.width, &area.size.height);
        if (surface_) gdk_window_get_origin(surface_, &area.position.x, &area.position.y);
        return scaled(area, scale_);
    }
    page::PixelArea outer_area() override {
        GdkRectangle frame{};
        if (surface_) gdk_window_get_frame_extents(surface_, &frame);
        return scaled(frame, scale_);
    }
    bool has(page::WindowFlag flag) override {
        const GdkWindowState state = surface_ ? gdk_window_get_state(surface_) : GdkWindowState{};
        const auto in_state = [state](GdkWindowState bit) { return (state & bit) != 0; };
        switch (flag) {
            case page::WindowFlag::fullscreen:
                return in_state(GDK_WINDOW_STATE_FULLSCREEN);
            case page::WindowFlag::minimized:
                return in_state(GDK_WINDOW_STATE_ICONIFIED);
            case page::WindowFlag::maximized:
                return in_state(GDK_WINDOW_STATE_MAXIMIZED);
            case page::WindowFlag::focused:
                return gtk_window_is_active(window_);
            case page::WindowFlag::decorated:
                return gtk_window_get_decorated(window_);
            case page::WindowFlag::resizable:
                return gtk_window_get_resizable(window_);
            case page::WindowFlag::maximizable:
                return settings_.maximizable && gtk_window_get_resizable(window_);
            case page::WindowFlag::minimizable:
                return settings_.minimizable;
            case page::WindowFlag::closable:
                return gtk_window_get_deletable(window_);
            case page::WindowFlag::visible:
                return gtk_widget_get_visible(widget_);
            case page::WindowFlag::enabled:
                return gtk_widget_get_sensitive(widget_);
            case page::WindowFlag::always_on_top:
                return in_state(GDK_WINDOW_STATE_ABOVE) || settings_.always_on_top;
        }
        return false;
    }
    bool dark_theme() override {
        gboolean prefer_dark = FALSE;
        gchar* theme_name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                     "gtk-theme-name", &theme_name, nullptr);
        gchar_ptr theme(theme_name);
        return prefer_dark || (theme && g_str_has_suffix(theme.get(), "-dark"));
    }
    std::optional<page::MonitorFacts> current_monitor() override {
        return surface_ ? monitor(gdk_display_get_monitor_at_window(display_, surface_)) : std::nullopt;
    }
    std::optional<page::MonitorFacts> primary_monitor() override {
        return monitor(gdk_display_get_primary_monitor(display_));
    }
    std::vector<page::MonitorFacts> monitors() override {
        std::vector<page::MonitorFacts> all;
        for (int i = 0; i < gdk_display_get_n_monitors(display_); ++i)
            if (auto each = monitor(gdk_display_get_monitor(display_, i))) all.push_back(std::move(*each));
        return all;
    }
    std::optional<page::MonitorFacts> monitor_at(page::PixelPosition point) override {
        return monitor(gdk_display_get_monitor_at_point(display_, point.x / scale_, point.y / scale_));
    }
    page::PixelPosition cursor_position() override {
        GdkSeat* seat = gdk_display_get_default_seat(display_);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        page::PixelPosition position;
        if (pointer) gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
        return {position.x * scale_, position.y * scale_};
    }
    page::PixelArea web_view_area() override {
        GtkAllocation allocation{};
        gtk_widget_get_allocation(view_, &allocation);
        return scaled(allocation, scale_);
    }

private:
    static page::PixelArea scaled(const GdkRectangle& area, int scale) {
        return {{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}};
    }
    static page::PixelArea scaled(const page::PixelArea& area, int scale) {
        return scaled(GdkRectangle{area.position.x, area.position.y, area.size.width, area.size.height},
                      scale);
    }
    static std::optional<page::MonitorFacts> monitor(GdkMonitor* monitor) {
        if (!monitor) return std::nullopt;
        const int scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area{};
        GdkRectangle work{};
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        const char* model = gdk_monitor_get_model(monitor);
        return page::MonitorFacts{model ? std::optional<std::string>(model) : std::nullopt,
                                  scaled(area, scale), scaled(work, scale), static_cast<double>(scale)};
    }

    GtkWidget* widget_;
    GtkWindow* window_;
    GtkWidget* view_;
    GdkWindow* surface_;
    GdkDisplay* display_;
    int scale_;
    const configuration::WindowSettings& settings_;
};

}  // namespace

bool WebKitShell::run(std::string_view operation, const json& args,
                      const access_policy::RequestSource& source, std::function<void(CommandReply)>& reply) {
    // The document shown is the relay's own: a request from another origin
    // was refused on arrival, and the relay's messages come over the web
    // process's connection in order with the commit that replaces it.
    if (document_.run_event_operation(operation, args, context_.configuration.window.label, *events_,
                                      reply)) {
        offer_watch_events();
        return true;
    }
    if (operation == "plugin:opener|open") {
        open_target(args, reply);
        return true;
    }
    if (run_window_read(operation, args, reply)) return true;
    // A build without developer tools does not have the operation at all.
    if (operation == "plugin:webview|internal_toggle_devtools" && context_.developer_tools) {
        toggle_developer_tools();
        reply(CommandReply::success(nullptr));
        return true;
    }
    return portable_operations_.run(operation, args, source, reply);
}

void WebKitShell::toggle_developer_tools() {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view_.get()));
    // The inspector has a web view of its own only while it is open.
    if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
    else
        webkit_web_inspector_show(inspector);
}

void WebKitShell::open_target(const json& args, std::function<void(CommandReply)>& reply) {
    const json* target = page::string_member(args, "url");
    const std::optional<std::string> to_open =
        target ? opener_.target_to_open(target->get_ref<const std::string&>()) : std::nullopt;
    if (!to_open) {
        reply(CommandReply::failure(opener_.refusal_text()));
        return;
    }
    // Which program opens the target is the desktop's choice alone.
    if (args.contains("with") && !args["with"].is_null()) {
        reply(CommandReply::failure("a target is opened with the desktop's default program only"));
        return;
    }
    gobject_ptr<GdkAppLaunchContext> launch(
        gdk_display_get_app_launch_context(gtk_widget_get_display(window_.get())));
    GError* raw_error = nullptr;
    // The address goes to the default handler as one argument; no shell.
    const gboolean launched =
        g_app_info_launch_default_for_uri(to_open->c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), &raw_error);
    gerror_ptr error(raw_error);
    if (!launched) {
        reply(CommandReply::failure(error ? error->message : "the target could not be opened"));
        return;
    }
    reply(CommandReply::success(nullptr));
}

bool WebKitShell::run_window_read(std::string_view operation, const json& args,
                                  std::function<void(CommandReply)>& reply) {
    GtkWindowFacts window(window_.get(), view_.get(), context_.configuration.window);
    return page::answer_window_read(operation, args, context_.configuration.window.label, window, reply);
}

}  // namespace kestrone::shell
