#include "page/window_reads.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "common/result.h"

namespace kestrone::page {
namespace {

using bridge::CommandReply;
using nlohmann::json;

constexpr std::string_view window_prefix = "plugin:window|";
constexpr std::string_view web_view_prefix = "plugin:webview|";

const std::pair<std::string_view, WindowFlag> flag_reads[] = {
    {"is_fullscreen", WindowFlag::fullscreen},   {"is_minimized", WindowFlag::minimized},
    {"is_maximized", WindowFlag::maximized},     {"is_focused", WindowFlag::focused},
    {"is_decorated", WindowFlag::decorated},     {"is_resizable", WindowFlag::resizable},
    {"is_maximizable", WindowFlag::maximizable}, {"is_minimizable", WindowFlag::minimizable},
    {"is_closable", WindowFlag::closable},       {"is_visible", WindowFlag::visible},
    {"is_enabled", WindowFlag::enabled},         {"is_always_on_top", WindowFlag::always_on_top},
};

constexpr std::string_view other_window_reads[] = {
    "title",           "scale_factor",       "inner_size",
    "outer_size",      "outer_position",     "inner_position",
    "theme",           "list_windows",       "current_monitor",
    "primary_monitor", "available_monitors", "monitor_from_point",
    "cursor_position",
};
constexpr std::string_view web_view_reads[] = {"list_webviews", "position", "size"};

template <typename Names>
bool among(const Names& names, std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

json size_json(PixelSize size) { return {{"width", size.width}, {"height", size.height}}; }
json position_json(PixelPosition position) { return {{"x", position.x}, {"y", position.y}}; }

json monitor_json(const std::optional<MonitorFacts>& monitor) {
    if (!monitor) return nullptr;
    return {{"name", monitor->name ? json(*monitor->name) : json(nullptr)},
            {"size", size_json(monitor->area.size)},
            {"position", position_json(monitor->area.position)},
            {"workArea",
             {{"size", size_json(monitor->work_area.size)},
              {"position", position_json(monitor->work_area.position)}}},
            {"scaleFactor", monitor->scale_factor}};
}

// A page's number as a screen coordinate; none when an int cannot hold it
// (converting such a number is undefined).
std::optional<int> coordinate(const json& number) {
    const double pixels = number.get<double>();
    if (!(pixels >= std::numeric_limits<int>::min() && pixels <= std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int>(pixels);
}

Result<json> monitor_from_point(const json& args, WindowFacts& window) {
    const auto x = args.is_object() ? args.find("x") : args.end();
    const auto y = args.is_object() ? args.find("y") : args.end();
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
        return Result<json>::failure("monitor_from_point needs the point's x and y as numbers");
    const std::optional<int> screen_x = coordinate(*x);
    const std::optional<int> screen_y = coordinate(*y);
    if (!screen_x || !screen_y)
        return Result<json>::failure(
            "monitor_from_point needs the point's x and y as numbers within the range of screen coordinates");
    return Result<json>::success(monitor_json(window.monitor_at({*screen_x, *screen_y})));
}

Result<json> window_read(std::string_view name, const json& args, std::string_view label,
                         WindowFacts& window) {
    for (const auto& [flag_name, flag] : flag_reads)
        if (name == flag_name) return Result<json>::success(window.has(flag));
    if (name == "title") return Result<json>::success(window.title());
    if (name == "scale_factor") return Result<json>::success(window.scale_factor());
    if (name == "inner_size") return Result<json>::success(size_json(window.inner_area().size));
    if (name == "inner_position") return Result<json>::success(position_json(window.inner_area().position));
    if (name == "outer_size") return Result<json>::success(size_json(window.outer_area().size));
    if (name == "outer_position") return Result<json>::success(position_json(window.outer_area().position));
    if (name == "theme") return Result<json>::success(window.dark_theme() ? "dark" : "light");
    if (name == "list_windows") return Result<json>::success(json::array({label}));
    if (name == "current_monitor") return Result<json>::success(monitor_json(window.current_monitor()));
    if (name == "primary_monitor") return Result<json>::success(monitor_json(window.primary_monitor()));
    if (name == "available_monitors") {
        json all = json::array();
        for (const MonitorFacts& monitor : window.monitors()) all.push_back(monitor_json(monitor));
        return Result<json>::success(std::move(all));
    }
    if (name == "monitor_from_point") return monitor_from_point(args, window);
    return Result<json>::success(position_json(window.cursor_position()));  // cursor_position
}

Result<json> web_view_read(std::string_view name, std::string_view label, WindowFacts& window) {
    if (name == "list_webviews")
        return Result<json>::success(json::array({{{"label", label}, {"windowLabel", label}}}));
    const PixelArea area = window.web_view_area();
    return Result<json>::success(name == "size" ? size_json(area.size) : position_json(area.position));
}

}  // namespace

bool answer_window_read(std::string_view operation, const json& args, std::string_view label,
                        WindowFacts& window, std::function<void(CommandReply)>& reply) {
    const bool of_window = operation.starts_with(window_prefix);
    const bool of_web_view = operation.starts_with(web_view_prefix);
    const std::string_view name = operation.substr(of_window ? window_prefix.size() : web_view_prefix.size());
    const bool known = of_window ? among(other_window_reads, name) ||
                                       std::any_of(std::begin(flag_reads), std::end(flag_reads),
                                                   [name](const auto& read) { return read.first == name; })
                                 : of_web_view && among(web_view_reads, name);
    if (!known) return false;

    if (args.is_object()) {
        const auto named = args.find("label");
        if (named != args.end() && named->is_string() && *named != label) {
            reply(CommandReply::failure("there is no window labelled " + named->get<std::string>()));
            return true;
        }
    }
    Result<json> value =
        of_window ? window_read(name, args, label, window) : web_view_read(name, label, window);
    reply(value.ok() ? CommandReply::success(std::move(value.value()))
                     : CommandReply::failure(value.error()));
    return true;
}

}  // namespace kestrone::page
