// windows.h first: the shell's headers build on it.
// clang-format off
#include <windows.h>
#include <shellscalingapi.h>
// clang-format on

#include <vector>

#include "shell/webview_window_win.h"
#include "text/text.h"

namespace kestrone::shell {
namespace {

std::string narrow(std::wstring_view units) {
    return text::utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

page::PixelArea area_of(const RECT& rect) {
    return {{rect.left, rect.top}, {rect.right - rect.left, rect.bottom - rect.top}};
}

std::optional<page::MonitorFacts> monitor_facts(HMONITOR monitor) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!monitor || !::GetMonitorInfoW(monitor, &info)) return std::nullopt;
    UINT dpi_x = 0;
    UINT dpi_y = 0;
    const double scale = SUCCEEDED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x
                             ? static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI
                             : 1.0;
    return page::MonitorFacts{narrow(info.szDevice), area_of(info.rcMonitor), area_of(info.rcWork), scale};
}

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM found) noexcept {
    try {
        reinterpret_cast<std::vector<HMONITOR>*>(found)->push_back(monitor);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

}  // namespace

std::string Win32WindowFacts::title() {
    std::wstring title(static_cast<std::size_t>(::GetWindowTextLengthW(window_)) + 1, L'\0');
    title.resize(
        static_cast<std::size_t>(::GetWindowTextW(window_, title.data(), static_cast<int>(title.size()))));
    return narrow(title);
}

double Win32WindowFacts::scale_factor() { return static_cast<double>(dpi_) / USER_DEFAULT_SCREEN_DPI; }

page::PixelArea Win32WindowFacts::inner_area() {
    RECT client{};
    POINT origin{0, 0};
    ::GetClientRect(window_, &client);
    ::ClientToScreen(window_, &origin);
    return {{origin.x, origin.y}, {client.right, client.bottom}};
}

page::PixelArea Win32WindowFacts::outer_area() {
    RECT frame{};
    ::GetWindowRect(window_, &frame);
    return area_of(frame);
}

bool Win32WindowFacts::has(page::WindowFlag flag) {
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE));
    const auto extended = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE));
    switch (flag) {
        case page::WindowFlag::fullscreen: {
            // Full screen is a window without a frame that covers its monitor.
            const std::optional<page::MonitorFacts> monitor = current_monitor();
            const page::PixelArea outer = outer_area();
            return !(style & WS_CAPTION) && monitor && outer.position.x == monitor->area.position.x &&
                   outer.position.y == monitor->area.position.y &&
                   outer.size.width == monitor->area.size.width &&
                   outer.size.height == monitor->area.size.height;
        }
        case page::WindowFlag::minimized:
            return ::IsIconic(window_);
        case page::WindowFlag::maximized:
            return ::IsZoomed(window_);
        case page::WindowFlag::focused:
            return ::GetForegroundWindow() == window_;
        case page::WindowFlag::decorated:
            return (style & WS_CAPTION) == WS_CAPTION;
        case page::WindowFlag::resizable:
            return style & WS_THICKFRAME;
        case page::WindowFlag::maximizable:
            return style & WS_MAXIMIZEBOX;
        case page::WindowFlag::minimizable:
            return style & WS_MINIMIZEBOX;
        case page::WindowFlag::closable:
            return (style & WS_SYSMENU) && !(::GetClassLongPtrW(window_, GCL_STYLE) & CS_NOCLOSE);
        case page::WindowFlag::visible:
            return ::IsWindowVisible(window_);
        case page::WindowFlag::enabled:
            return ::IsWindowEnabled(window_);
        case page::WindowFlag::always_on_top:
            return extended & WS_EX_TOPMOST;
    }
    return false;
}

// The apps' half of the system's light and dark choice; light where the
// system predates it.
bool Win32WindowFacts::dark_theme() {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS read = ::RegGetValueW(HKEY_CURRENT_USER,
                                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return read == ERROR_SUCCESS && light == 0;
}

std::optional<page::MonitorFacts> Win32WindowFacts::current_monitor() {
    return monitor_facts(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST));
}

std::optional<page::MonitorFacts> Win32WindowFacts::primary_monitor() {
    return monitor_facts(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
}

std::vector<page::MonitorFacts> Win32WindowFacts::monitors() {
    std::vector<HMONITOR> found;
    ::EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&found));
    std::vector<page::MonitorFacts> all;
    for (const HMONITOR monitor : found)
        if (auto facts = monitor_facts(monitor)) all.push_back(std::move(*facts));
    return all;
}

// As on the other systems: a point beside every monitor finds the nearest.
std::optional<page::MonitorFacts> Win32WindowFacts::monitor_at(page::PixelPosition point) {
    return monitor_facts(::MonitorFromPoint(POINT{point.x, point.y}, MONITOR_DEFAULTTONEAREST));
}

page::PixelPosition Win32WindowFacts::cursor_position() {
    POINT cursor{};
    ::GetCursorPos(&cursor);
    return {cursor.x, cursor.y};
}

page::PixelArea Win32WindowFacts::web_view_area() { return area_of(web_view_); }

}  // namespace kestrone::shell
