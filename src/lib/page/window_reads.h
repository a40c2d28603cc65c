#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_bridge.h"

// What a page may read of the window "main" and its web view
// ("plugin:window|title", its sizes and positions, its state, the theme, the
// monitors and the cursor; "plugin:webview|..."). Each platform says what its
// window is; the names, the argument checks and the JSON of the answers are
// the same everywhere. Sizes and positions are in the display's own pixels,
// not the scaled ones, so a page can compare them with the monitors'.
namespace kestrone::page {

struct PixelSize {
    int width = 0;
    int height = 0;
};
struct PixelPosition {
    int x = 0;
    int y = 0;
};
struct PixelArea {
    PixelPosition position;
    PixelSize size;
};

struct MonitorFacts {
    std::optional<std::string> name;  // none when the system names none
    PixelArea area;
    PixelArea work_area;  // without the task bar and docks
    double scale_factor = 1.0;
};

enum class WindowFlag {
    fullscreen,
    minimized,
    maximized,
    focused,
    decorated,
    resizable,
    maximizable,
    minimizable,
    closable,
    visible,
    enabled,
    always_on_top,
};

// A platform's window as the page may see it. Called on the window's thread.
class WindowFacts {
public:
    virtual ~WindowFacts() = default;
    virtual std::string title() = 0;
    virtual double scale_factor() = 0;
    virtual PixelArea inner_area() = 0;  // the client area, on the screen
    virtual PixelArea outer_area() = 0;  // with the frame and title bar
    virtual bool has(WindowFlag flag) = 0;
    virtual bool dark_theme() = 0;
    virtual std::optional<MonitorFacts> current_monitor() = 0;
    virtual std::optional<MonitorFacts> primary_monitor() = 0;
    virtual std::vector<MonitorFacts> monitors() = 0;
    virtual std::optional<MonitorFacts> monitor_at(PixelPosition point) = 0;
    virtual PixelPosition cursor_position() = 0;
    virtual PixelArea web_view_area() = 0;  // within the client area
};

// Answers `operation` and returns true when it is one of the reads; returns
// false, without replying, for any other name. `label` is the window's own:
// a read that names another window is refused.
bool answer_window_read(std::string_view operation, const nlohmann::json& args, std::string_view label,
                        WindowFacts& window, std::function<void(bridge::CommandReply)>& reply);

}  // namespace kestrone::page
