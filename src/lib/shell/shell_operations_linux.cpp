#include <limits>
#include <optional>
#include <string>

#include "shell/webkit_shell_linux.h"

// The shell operations that a page may call and that need the window. The
// grant has already allowed each one by the time it arrives here.
namespace kestrone::shell {
namespace {

using bridge::CommandReply;
using nlohmann::json;

json size_json(int width, int height, int scale) {
    return {{"width", width * scale}, {"height", height * scale}};
}
json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A page's number as a screen coordinate, in the display's own pixels; none
// when an int cannot hold it (converting such a number is undefined).
std::optional<int> coordinate(const json& number, int scale) {
    if (!number.is_number()) return std::nullopt;
    const double pixels = number.get<double>() / scale;
    if (!(pixels >= std::numeric_limits<int>::min() && pixels <= std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(pixels);
}

json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", size_json(area.width, area.height, scale)},
            {"position", position_json(area.x, area.y, scale)},
            {"workArea",
             {{"size", size_json(work.width, work.height, scale)},
              {"position", position_json(work.x, work.y, scale)}}},
            {"scaleFactor", static_cast<double>(scale)}};
}

}  // namespace

bool WebKitShell::run(std::string_view operation, const json& args,
                      const access_policy::RequestSource& source, std::function<void(CommandReply)>& reply) {
    if (document_.run_event_operation(operation, args, source, context_.configuration.window.label, *events_,
                                      reply))
        return true;
    if (operation == "plugin:opener|open") {
        open_target(args, reply);
        return true;
    }
    if (run_window_read(operation, args, reply)) return true;
    return portable_operations_.run(operation, args, source, reply);
}

void WebKitShell::open_target(const json& args, std::function<void(CommandReply)>& reply) {
    const json* target = string_member(args, "url");
    if (!target || !opener_.accepts(target->get_ref<const std::string&>())) {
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
    const gboolean launched = g_app_info_launch_default_for_uri(
        target->get_ref<const std::string&>().c_str(), G_APP_LAUNCH_CONTEXT(launch.get()), &raw_error);
    gerror_ptr error(raw_error);
    if (!launched) {
        reply(CommandReply::failure(error ? error->message : "the target could not be opened"));
        return;
    }
    reply(CommandReply::success(nullptr));
}

bool WebKitShell::run_window_read(std::string_view operation, const json& args,
                                  std::function<void(CommandReply)>& reply) {
    const configuration::WindowSettings& settings = context_.configuration.window;
    GtkWidget* widget = window_.get();
    GtkWindow* window = GTK_WINDOW(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
    const auto has = [state](GdkWindowState flag) { return (state & flag) != 0; };

    if (const json* label = string_member(args, "label"); label && *label != settings.label) {
        reply(CommandReply::failure("there is no window labelled " + label->get<std::string>()));
        return true;
    }

    json value;
    if (operation == "plugin:window|title") {
        const char* title = gtk_window_get_title(window);
        value = title ? title : "";
    } else if (operation == "plugin:window|scale_factor") {
        value = static_cast<double>(scale);
    } else if (operation == "plugin:window|inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        value = size_json(width, height, scale);
    } else if (operation == "plugin:window|outer_size" || operation == "plugin:window|outer_position") {
        GdkRectangle frame{};
        if (surface) gdk_window_get_frame_extents(surface, &frame);
        value = operation == "plugin:window|outer_size" ? size_json(frame.width, frame.height, scale)
                                                        : position_json(frame.x, frame.y, scale);
    } else if (operation == "plugin:window|inner_position") {
        int x = 0, y = 0;
        if (surface) gdk_window_get_origin(surface, &x, &y);
        value = position_json(x, y, scale);
    } else if (operation == "plugin:window|is_fullscreen") {
        value = has(GDK_WINDOW_STATE_FULLSCREEN);
    } else if (operation == "plugin:window|is_minimized") {
        value = has(GDK_WINDOW_STATE_ICONIFIED);
    } else if (operation == "plugin:window|is_maximized") {
        value = has(GDK_WINDOW_STATE_MAXIMIZED);
    } else if (operation == "plugin:window|is_focused") {
        value = static_cast<bool>(gtk_window_is_active(window));
    } else if (operation == "plugin:window|is_decorated") {
        value = static_cast<bool>(gtk_window_get_decorated(window));
    } else if (operation == "plugin:window|is_resizable") {
        value = static_cast<bool>(gtk_window_get_resizable(window));
    } else if (operation == "plugin:window|is_maximizable") {
        value = settings.maximizable && static_cast<bool>(gtk_window_get_resizable(window));
    } else if (operation == "plugin:window|is_minimizable") {
        value = settings.minimizable;
    } else if (operation == "plugin:window|is_closable") {
        value = static_cast<bool>(gtk_window_get_deletable(window));
    } else if (operation == "plugin:window|is_visible") {
        value = static_cast<bool>(gtk_widget_get_visible(widget));
    } else if (operation == "plugin:window|is_enabled") {
        value = static_cast<bool>(gtk_widget_get_sensitive(widget));
    } else if (operation == "plugin:window|is_always_on_top") {
        value = has(GDK_WINDOW_STATE_ABOVE) || settings.always_on_top;
    } else if (operation == "plugin:window|theme") {
        gboolean prefer_dark = FALSE;
        gchar* theme_name = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                     "gtk-theme-name", &theme_name, nullptr);
        gchar_ptr theme(theme_name);
        value = prefer_dark || (theme && g_str_has_suffix(theme.get(), "-dark")) ? "dark" : "light";
    } else if (operation == "plugin:window|list_windows") {
        value = json::array({settings.label});
    } else if (operation == "plugin:window|current_monitor") {
        value = surface ? monitor_json(gdk_display_get_monitor_at_window(display, surface)) : json(nullptr);
    } else if (operation == "plugin:window|primary_monitor") {
        value = monitor_json(gdk_display_get_primary_monitor(display));
    } else if (operation == "plugin:window|available_monitors") {
        value = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            value.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    } else if (operation == "plugin:window|monitor_from_point") {
        const auto x = args.is_object() ? args.find("x") : args.end();
        const auto y = args.is_object() ? args.find("y") : args.end();
        if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number()) {
            reply(CommandReply::failure("monitor_from_point needs the point's x and y as numbers"));
            return true;
        }
        const std::optional<int> screen_x = coordinate(*x, scale);
        const std::optional<int> screen_y = coordinate(*y, scale);
        if (!screen_x || !screen_y) {
            reply(
                CommandReply::failure("monitor_from_point needs the point's x and y as numbers within the "
                                      "range of screen coordinates"));
            return true;
        }
        value = monitor_json(gdk_display_get_monitor_at_point(display, *screen_x, *screen_y));
    } else if (operation == "plugin:window|cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        value = position_json(x, y, scale);
    } else if (operation == "plugin:webview|list_webviews") {
        value = json::array({{{"label", settings.label}, {"windowLabel", settings.label}}});
    } else if (operation == "plugin:webview|position" || operation == "plugin:webview|size") {
        GtkAllocation allocation{};
        gtk_widget_get_allocation(view_.get(), &allocation);
        value = operation == "plugin:webview|size" ? size_json(allocation.width, allocation.height, scale)
                                                   : position_json(allocation.x, allocation.y, scale);
    } else {
        return false;
    }
    reply(CommandReply::success(std::move(value)));
    return true;
}

}  // namespace kestrone::shell
