// The window "main" on WebView2, under Wine: the real window, message loop and
// event queue, with the fake runtime of fake_webview2.h in place of Edge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/application_context.h"
#include "fake_webview2.h"
#include "page/page_document.h"
#include "page/page_recovery.h"
#include "page/page_text.h"
#include "support/test_support.h"

namespace kestrone::shell {
namespace {

using fake::Loop;
using nlohmann::json;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string start_page = "kestrone://localhost/index.html";
const std::string companion = std::string(access_policy::companion_origin) + "/";

ApplicationContext context() {
    Result<ApplicationContext> made = app::build_application_context();
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made.value());
}

// A request as the bridge relay sends it.
std::string request(int id, const std::string& cmd, const json& args = json::object()) {
    return json{{"id", id}, {"document", "d1"}, {"cmd", cmd}, {"args", args.dump()}}.dump();
}

// What the relay says once the page has its handler for a listener.
std::string listening(const json& listener) {
    return json{{"kestrone", "listening"}, {"listener", listener}, {"document", "d1"}}.dump();
}

// The replies and event deliveries that the page got, parsed.
std::vector<json> posted(const std::vector<std::string>& messages) {
    std::vector<json> parsed;
    for (const std::string& message : messages) parsed.push_back(json::parse(message));
    return parsed;
}

json reply_to(const std::vector<std::string>& messages, int id) {
    for (const json& message : posted(messages))
        if (message["kestrone"] == "reply" && message["id"] == id)
            return json::parse(message["reply"].get<std::string>());
    return nullptr;
}

class WebViewWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        fake::live_objects = 0;
    }
    void TearDown() override {
        window_.reset();
        // "If a WebView2 app tries to create a nested message loop or modal UI
        // synchronously within a WebView2 event handler ... Such reentrancy
        // isn't supported in WebView2": the desktop's open may show a dialog.
        EXPECT_THAT(runtime_->opened_inside_a_handler, IsEmpty());
        runtime_.reset();
        // Every object that the window was given or made is released.
        EXPECT_EQ(fake::live_objects, 0);
        ::CoUninitialize();
    }

    // Opens the window and waits until the start page has been served.
    void open(ApplicationContext with = context()) {
        Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
        ASSERT_TRUE(opener.ok());
        Result<std::unique_ptr<WebViewWindow>> opened = WebViewWindow::open(
            std::move(with), std::move(opener.value()), *runtime_, [this]() { closed_ = true; });
        ASSERT_TRUE(opened.ok()) << opened.error();
        window_ = std::move(opened.value());
        ASSERT_TRUE(Loop::pump_until([this]() { return view() && view()->source == start_page; }));
    }

    fake::WebView* view() const { return runtime_->view(); }
    void pump() {
        Loop::pump_until([]() { return false; }, 50);
    }

    // The start page's script sends the window on to the service.
    void go_to_companion() {
        view()->commit(companion);
        ASSERT_EQ(view()->source, companion);
    }

    std::unique_ptr<fake::Runtime> runtime_ = std::make_unique<fake::Runtime>();
    std::unique_ptr<WebViewWindow> window_;
    bool closed_ = false;
};

TEST_F(WebViewWindowTest, StartsInOrderWithOurSchemeProfileAndSettings) {
    open();
    ASSERT_EQ(runtime_->schemes.size(), 1u);
    EXPECT_EQ(runtime_->schemes[0].name, "kestrone");
    EXPECT_TRUE(runtime_->schemes[0].secure);
    EXPECT_TRUE(runtime_->schemes[0].authority);
    EXPECT_THAT(fake::narrow(runtime_->user_data_folder), HasSubstr("\\kestrone.companion\\WebView2"));
    EXPECT_TRUE(std::filesystem::path(runtime_->user_data_folder).is_absolute());

    EXPECT_THAT(view()->calls, ElementsAre("settings", "filter", "script", "script", "script", "navigate"));
    EXPECT_THAT(view()->navigations, ElementsAre(start_page));
    EXPECT_THAT(view()->filters, ElementsAre(L"kestrone://localhost/*"));
    EXPECT_EQ(view()->filter_kinds, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT);
    EXPECT_THAT(view()->scripts[0], HasSubstr("window.kestrone"));
    EXPECT_THAT(view()->scripts[2], HasSubstr("chrome.webview"));

    auto& settings = view()->settings->values;
    for (const char* off : {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled",
                            "AreBrowserAcceleratorKeysEnabled", "IsZoomControlEnabled",
                            "AreHostObjectsAllowed", "IsSwipeNavigationEnabled"}) {
        ASSERT_TRUE(settings.contains(off)) << off;
        EXPECT_FALSE(settings[off]) << off;
    }
    EXPECT_TRUE(settings["IsScriptEnabled"]);
}

TEST_F(WebViewWindowTest, OnlyABuildWithDeveloperToolsOpensThemForThePage) {
    const std::string toggle = "plugin:webview|internal_toggle_devtools";
    for (const bool developer_tools : {false, true}) {
        ApplicationContext with = context();
        with.developer_tools = developer_tools;
        open(std::move(with));
        go_to_companion();
        EXPECT_EQ(view()->settings->values["AreDevToolsEnabled"], developer_tools);
        EXPECT_EQ(view()->settings->values["AreBrowserAcceleratorKeysEnabled"], developer_tools);
        view()->send(companion, request(1, toggle));
        view()->send(companion, request(2, toggle));
        const json answer = developer_tools
                                ? json{{"ok", true}, {"value", nullptr}}
                                : json{{"ok", false}, {"value", "Command " + toggle + " not found"}};
        EXPECT_EQ(reply_to(view()->posted, 1), answer) << developer_tools;
        EXPECT_EQ(reply_to(view()->posted, 2), answer) << developer_tools;
        // WebView2 has no call that closes them: each toggle opens or brings them forward.
        EXPECT_EQ(view()->developer_tools_opened, developer_tools ? 2 : 0);
        window_.reset();
        runtime_ = std::make_unique<fake::Runtime>();
    }
}

// The loader takes browser arguments (--remote-debugging-port=…) and a
// script debugger's pipe from the environment: only a build with developer
// tools lets whoever starts it attach one.
TEST_F(WebViewWindowTest, OnlyABuildWithDeveloperToolsTakesADebuggerFromTheEnvironment) {
    const std::map<std::wstring, std::wstring> debugging = {
        {L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--remote-debugging-port=9222"},
        {L"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", L"\\\\.\\pipe\\debugger"},
        {L"WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER", L"true"},
    };
    for (const bool developer_tools : {true, false}) {
        for (const auto& [name, value] : debugging) ::SetEnvironmentVariableW(name.c_str(), value.c_str());
        // Not for debugging: left as the loader documents it.
        ::SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1");
        ApplicationContext with = context();
        with.developer_tools = developer_tools;
        open(std::move(with));
        std::map<std::wstring, std::wstring> expected = {{L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1"}};
        if (developer_tools) expected.insert(debugging.begin(), debugging.end());
        EXPECT_EQ(runtime_->environment_variables, expected) << developer_tools;
        window_.reset();
        runtime_ = std::make_unique<fake::Runtime>();
    }
    for (const auto& [name, value] : debugging) ::SetEnvironmentVariableW(name.c_str(), nullptr);
    ::SetEnvironmentVariableW(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", nullptr);
}

TEST_F(WebViewWindowTest, ServesTheStartPageExpandedAndNothingElse) {
    open();
    ASSERT_EQ(view()->served.size(), 1u);
    const fake::ServedResource& page = view()->served[0];
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers, "Content-Type: text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<title>Kestrone Companion</title>"));
    EXPECT_THAT(page.body, HasSubstr("location.replace"));
    for (const char* other : {"kestrone://localhost/other.html", "kestrone://localhost/../index.htm",
                              "kestrone://elsewhere/index.html"})
        EXPECT_EQ(view()->request(other).status, 404) << other;
}

TEST_F(WebViewWindowTest, WindowHasItsTitleSizeAndIcon) {
    open();
    const HWND window = window_->handle();
    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, L"Kestrone Companion");
    RECT client{};
    ::GetClientRect(window, &client);
    const UINT dpi = ::GetDpiForWindow(window);
    EXPECT_EQ(client.right, ::MulDiv(1200, static_cast<int>(dpi), 96));
    EXPECT_EQ(client.bottom, ::MulDiv(800, static_cast<int>(dpi), 96));
    EXPECT_NE(::GetClassLongPtrW(window, GCLP_HICON), 0u);
    EXPECT_TRUE(::IsWindowVisible(window));
    // The web view fills the client area, also after a resize.
    EXPECT_EQ(runtime_->controller()->bounds.right, client.right);
    ::SetWindowPos(window, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER);
    ::GetClientRect(window, &client);
    EXPECT_EQ(runtime_->controller()->bounds.bottom, client.bottom);
}

TEST_F(WebViewWindowTest, TheWebViewHasTheKeyboardFocusWheneverTheWindowDoesAndHearsOfItsMoves) {
    open();
    const HWND window = window_->handle();
    fake::Controller* controller = runtime_->controller();
    // MoveFocus "moves focus into WebView": nothing else puts it there, and the
    // window takes it when it starts and whenever it is switched to. (Which
    // window has the focus is not asserted: the tests' other windows, in other
    // processes, may take it at any time.)
    EXPECT_FALSE(controller->focus_moves.empty());
    for (const UINT message : {WM_SETFOCUS, WM_ACTIVATE}) {
        const std::size_t moved = controller->focus_moves.size();
        ::SendMessageW(window, message, message == WM_ACTIVATE ? WA_ACTIVE : 0, 0);
        EXPECT_GT(controller->focus_moves.size(), moved) << message;
    }
    EXPECT_THAT(controller->focus_moves, Each(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));

    // NotifyParentWindowPositionChanged "tells WebView that the main WebView
    // parent (or any ancestor) HWND moved".
    const int told = controller->parent_moves;
    RECT outer{};
    ::GetWindowRect(window, &outer);
    ::SetWindowPos(window, nullptr, outer.left + 40, outer.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_GT(controller->parent_moves, told);
}

// The page's reads of the window, against what Win32 says of the real one.
class WindowReadsTest : public WebViewWindowTest {
protected:
    void SetUp() override {
        WebViewWindowTest::SetUp();
        open();
        go_to_companion();
        window = window_->handle();
    }
    json ask(const std::string& operation, const json& args = json::object()) {
        view()->send(companion, request(++id_, operation, args));
        return reply_to(view()->posted, id_);
    }
    json value(const std::string& operation, const json& args = json::object()) {
        const json reply = ask(operation, args);
        EXPECT_EQ(reply["ok"], true) << operation << ": " << reply;
        return reply["value"];
    }
    static json size(const RECT& rect) {
        return {{"width", rect.right - rect.left}, {"height", rect.bottom - rect.top}};
    }
    static json position(LONG x, LONG y) { return {{"x", x}, {"y", y}}; }
    static json monitor(HMONITOR handle) {
        MONITORINFOEXW info{};
        info.cbSize = sizeof info;
        EXPECT_TRUE(::GetMonitorInfoW(handle, &info));
        return {{"name", fake::narrow(info.szDevice)},
                {"size", size(info.rcMonitor)},
                {"position", position(info.rcMonitor.left, info.rcMonitor.top)},
                {"workArea",
                 {{"size", size(info.rcWork)}, {"position", position(info.rcWork.left, info.rcWork.top)}}},
                {"scaleFactor", 1.0}};
    }

    HWND window = nullptr;

private:
    int id_ = 100;
};

TEST_F(WindowReadsTest, EveryReadAnswersWhatTheWindowIs) {
    RECT outer{};
    RECT client{};
    POINT origin{0, 0};
    POINT cursor{};
    ::GetWindowRect(window, &outer);
    ::GetClientRect(window, &client);
    ::ClientToScreen(window, &origin);
    ::GetCursorPos(&cursor);
    const std::pair<std::string, json> expected[] = {
        {"plugin:window|title", "Kestrone Companion"},
        {"plugin:window|scale_factor", 1.0},
        {"plugin:window|inner_size", size(client)},
        {"plugin:window|inner_position", position(origin.x, origin.y)},
        {"plugin:window|outer_size", size(outer)},
        {"plugin:window|outer_position", position(outer.left, outer.top)},
        {"plugin:window|is_fullscreen", false},
        {"plugin:window|is_minimized", false},
        {"plugin:window|is_maximized", false},
        {"plugin:window|is_focused", ::GetForegroundWindow() == window},
        {"plugin:window|is_decorated", true},
        {"plugin:window|is_resizable", true},
        {"plugin:window|is_maximizable", true},
        {"plugin:window|is_minimizable", true},
        {"plugin:window|is_closable", true},
        {"plugin:window|is_visible", true},
        {"plugin:window|is_enabled", true},
        {"plugin:window|is_always_on_top", false},
        {"plugin:window|list_windows", json::array({"main"})},
        {"plugin:window|cursor_position", position(cursor.x, cursor.y)},
        {"plugin:webview|list_webviews", json::array({{{"label", "main"}, {"windowLabel", "main"}}})},
        {"plugin:webview|position", position(0, 0)},
        {"plugin:webview|size", size(client)},
    };
    for (const auto& [operation, answer] : expected) EXPECT_EQ(value(operation), answer) << operation;
    // A read for another window finds none; one for "main" is this one.
    EXPECT_EQ(ask("plugin:window|title", {{"label", "other"}}),
              (json{{"ok", false}, {"value", "there is no window labelled other"}}));
    EXPECT_EQ(value("plugin:window|title", {{"label", "main"}}), "Kestrone Companion");
}

TEST_F(WindowReadsTest, StatesFollowTheWindow) {
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_EQ(value("plugin:window|is_always_on_top"), true);
    ::SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    ::EnableWindow(window, FALSE);
    EXPECT_EQ(value("plugin:window|is_enabled"), false);
    ::EnableWindow(window, TRUE);

    ::ShowWindow(window, SW_MAXIMIZE);
    EXPECT_EQ(value("plugin:window|is_maximized"), true);
    RECT client{};
    ::GetClientRect(window, &client);
    EXPECT_EQ(value("plugin:window|inner_size"), size(client));
    EXPECT_EQ(value("plugin:webview|size"), size(client));
    ::ShowWindow(window, SW_MINIMIZE);
    EXPECT_EQ(value("plugin:window|is_minimized"), true);
    ::ShowWindow(window, SW_RESTORE);
    EXPECT_EQ(value("plugin:window|is_minimized"), false);

    // Without a frame and covering its monitor, the window is full screen.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    ::SetWindowLongPtrW(window, GWL_STYLE, WS_POPUP | WS_VISIBLE);
    ::SetWindowPos(window, nullptr, monitor.rcMonitor.left, monitor.rcMonitor.top,
                   monitor.rcMonitor.right - monitor.rcMonitor.left,
                   monitor.rcMonitor.bottom - monitor.rcMonitor.top, SWP_NOZORDER | SWP_FRAMECHANGED);
    EXPECT_EQ(value("plugin:window|is_fullscreen"), true);
    EXPECT_EQ(value("plugin:window|is_decorated"), false);
    EXPECT_EQ(value("plugin:window|is_resizable"), false);
}

TEST_F(WindowReadsTest, TheThemeFollowsTheAppsChoiceOfLightOrDark) {
    const wchar_t key[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    const auto set = [&](DWORD light) {
        ASSERT_EQ(
            ::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &light, sizeof light),
            ERROR_SUCCESS);
    };
    set(0);
    EXPECT_EQ(value("plugin:window|theme"), "dark");
    set(1);
    EXPECT_EQ(value("plugin:window|theme"), "light");
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme");
    EXPECT_EQ(value("plugin:window|theme"), "light");
}

TEST_F(WindowReadsTest, MonitorsAreTheSystemsWithTheirAreasAndScale) {
    std::vector<HMONITOR> handles;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR handle, HDC, LPRECT, LPARAM found) {
            reinterpret_cast<std::vector<HMONITOR>*>(found)->push_back(handle);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&handles));
    ASSERT_FALSE(handles.empty());
    json all = json::array();
    for (const HMONITOR handle : handles) all.push_back(monitor(handle));
    EXPECT_EQ(value("plugin:window|available_monitors"), all);
    const json primary = monitor(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    EXPECT_EQ(primary["size"], (json{{"width", ::GetSystemMetrics(SM_CXSCREEN)},
                                     {"height", ::GetSystemMetrics(SM_CYSCREEN)}}));
    EXPECT_EQ(value("plugin:window|primary_monitor"), primary);
    EXPECT_EQ(value("plugin:window|current_monitor"),
              monitor(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)));
    EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 10.5}, {"y", 10}}), primary);

    const json out_of_range = {{"ok", false},
                               {"value",
                                "monitor_from_point needs the point's x and y as numbers within the range "
                                "of screen coordinates"}};
    const json not_numbers = {{"ok", false},
                              {"value", "monitor_from_point needs the point's x and y as numbers"}};
    const std::pair<json, json> refused[] = {
        {{{"x", 1e300}, {"y", -1e300}}, out_of_range},
        {{{"x", 2147483648.0}, {"y", 0}}, out_of_range},
        {{{"x", 0}, {"y", -2147483649.0}}, out_of_range},
        {{{"x", 1e10}, {"y", 1e10}}, out_of_range},
        {{{"x", "1"}, {"y", 1}}, not_numbers},
        {{{"x", 1}}, not_numbers},
        {json::array({1, 2}), not_numbers},
    };
    for (const auto& [args, answer] : refused)
        EXPECT_EQ(ask("plugin:window|monitor_from_point", args), answer) << args;
}

// Wine reports 96 DPI everywhere: the window is told another one, as a
// monitor at 150 % would.
class DpiTest : public WebViewWindowTest {
protected:
    // 1200x800 logical pixels at 150 %, for the window, its web view and the page.
    void expect_logical_size_at_150_percent() {
        RECT client{};
        ::GetClientRect(window_->handle(), &client);
        EXPECT_EQ(client.right, 1800);
        EXPECT_EQ(client.bottom, 1200);
        EXPECT_EQ(runtime_->controller()->bounds.right, 1800);
        EXPECT_EQ(runtime_->controller()->bounds.bottom, 1200);
        view()->send(companion, request(1, "plugin:window|scale_factor"));
        EXPECT_EQ(reply_to(view()->posted, 1), (json{{"ok", true}, {"value", 1.5}}));
        view()->send(companion, request(2, "plugin:window|inner_size"));
        EXPECT_EQ(reply_to(view()->posted, 2),
                  (json{{"ok", true}, {"value", {{"width", 1800}, {"height", 1200}}}}));
    }
};

TEST_F(DpiTest, AWindowMadeAtAnotherDpiHasItsLogicalSize) {
    runtime_->dpi = 144;
    open();
    go_to_companion();
    expect_logical_size_at_150_percent();
}

TEST_F(DpiTest, ADpiChangeTakesTheSuggestedRectangle) {
    open();
    go_to_companion();
    const HWND window = window_->handle();
    RECT outer{};
    RECT client{};
    ::GetWindowRect(window, &outer);
    ::GetClientRect(window, &client);
    // What the system suggests when the window reaches a monitor at 150 %.
    RECT suggested{40, 30, 40 + (outer.right - outer.left) - client.right + 1800,
                   30 + (outer.bottom - outer.top) - client.bottom + 1200};
    ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    ::GetWindowRect(window, &outer);
    EXPECT_EQ(outer.left, suggested.left);
    EXPECT_EQ(outer.top, suggested.top);
    EXPECT_EQ(outer.right, suggested.right);
    EXPECT_EQ(outer.bottom, suggested.bottom);
    expect_logical_size_at_150_percent();
}

TEST_F(WebViewWindowTest, RequestsAreJudgedByTheirSendersSource) {
    open();
    go_to_companion();
    view()->send(companion + "a/b", request(1, "stop_swtor_log_watcher"));
    EXPECT_EQ(reply_to(view()->posted, 1), (json{{"ok", true}, {"value", nullptr}}));

    const std::string refused = "Command stop_swtor_log_watcher not allowed by ACL";
    const std::string host = page::host_of(companion);
    const std::vector<std::string> strangers = {"http://" + host + "/", "https://sub." + host + "/",
                                                "https://" + host + ":8443/", "https://evil.example/"};
    int id = 10;
    for (const std::string& stranger : strangers) {
        // The window still shows the companion page: the sender's own
        // address decides, and the answer reaches no page of another origin.
        view()->posted.clear();
        view()->source = stranger;
        view()->send(stranger, request(++id, "stop_swtor_log_watcher"));
        EXPECT_EQ(reply_to(view()->posted, id), (json{{"ok", false}, {"value", refused}})) << stranger;
    }
    view()->source = companion;
}

// WebView2 tells of a message only "The URI of the document that sent this
// web message" (ICoreWebView2WebMessageReceivedEventArgs::get_Source), and
// of no document its origin; there is no isolated script world either, so
// whatever the message itself says of its origin is the page's to write. A
// document that its service sends with "Content-Security-Policy: sandbox"
// has the companion's address and an opaque origin: the window can tell it
// by neither, and serves it as the companion (Linux refuses it; the Windows
// docs say what a real machine must confirm).
TEST_F(WebViewWindowTest, ASenderIsKnownOnlyByItsAddressWhateverItsMessageClaims) {
    open();
    go_to_companion();
    const auto claiming = [](int id, const std::string& origin) {
        json message = json::parse(request(id, "get_swtor_log_folder"));
        message["origin"] = origin;
        return message.dump();
    };
    view()->source = "https://evil.example/";
    view()->send("https://evil.example/", claiming(5, companion.substr(0, companion.size() - 1)));
    EXPECT_EQ(reply_to(view()->posted, 5),
              (json{{"ok", false}, {"value", "Command get_swtor_log_folder not allowed by ACL"}}));
    view()->source = companion;
    view()->send(companion + "sandboxed", claiming(6, "null"));
    EXPECT_EQ(reply_to(view()->posted, 6)["ok"], true);
}

TEST_F(WebViewWindowTest, AMessageFromADocumentAlreadyLeftIsJudgedByItsOwnSource) {
    open();
    go_to_companion();
    view()->commit("https://evil.example/");
    // A late message of the companion page: its own source is covered, but
    // its answer must not reach the page that the window shows now.
    view()->send(companion, request(2, "get_swtor_log_folder"));
    EXPECT_EQ(reply_to(view()->posted, 2), json(nullptr));
    // And the new page's own request is refused.
    view()->send("https://evil.example/", request(3, "get_swtor_log_folder"));
    EXPECT_EQ(reply_to(view()->posted, 3),
              (json{{"ok", false}, {"value", "Command get_swtor_log_folder not allowed by ACL"}}));
    // A message that is not a string gets nothing at all.
    view()->posted.clear();
    view()->send_non_string("https://evil.example/");
    EXPECT_TRUE(view()->posted.empty());
}

TEST_F(WebViewWindowTest, FramesAreRefusedAtOnceAtEveryLevel) {
    open();
    go_to_companion();
    fake::Ptr<fake::Frame> frame = view()->create_frame();
    fake::Ptr<fake::Frame> nested = frame->create_child();
    for (fake::Frame* each : {frame.get(), nested.get()}) {
        each->send(companion, request(4, "get_swtor_log_folder"));
        ASSERT_EQ(each->posted.size(), 1u);
        EXPECT_EQ(reply_to(each->posted, 4),
                  (json{{"ok", false}, {"value", "Command get_swtor_log_folder not allowed by ACL"}}));
    }
    EXPECT_TRUE(view()->posted.empty());
    nested->destroy();
    EXPECT_EQ(nested->handler_count(), 0u);
}

TEST_F(WebViewWindowTest, ALargeMessageIsJudgedByItsHeadBeforeItIsRead) {
    open();
    go_to_companion();
    fake::Ptr<fake::Frame> frame = view()->create_frame();
    // "TryGetWebMessageAsString: Gets the message posted from the WebView
    // content to the host as a string": all of it, whoever sent it. Its tail
    // here is no JSON, so a message read whole fails there and gets no answer;
    // one judged by its head is answered.
    const auto large = [](int id, const std::string& cmd, std::size_t tail) {
        return R"({"id":)" + std::to_string(id) + R"(,"document":"d1","cmd":")" + cmd + R"(","args":")" +
               std::string(tail, '[');
    };
    const auto refused = [](const std::string& text) { return json{{"ok", false}, {"value", text}}; };
    frame->send(companion, large(4, "get_swtor_log_folder", 24 << 20));
    EXPECT_EQ(reply_to(frame->posted, 4), refused("Command get_swtor_log_folder not allowed by ACL"));

    const std::string stranger = "http://" + page::host_of(companion) + "/";
    view()->source = stranger;
    view()->send(stranger, large(5, "get_swtor_log_folder", 24 << 20));
    EXPECT_EQ(reply_to(view()->posted, 5), refused("Command get_swtor_log_folder not allowed by ACL"));
    view()->source = companion;

    // The companion page's own: larger than any the relay sends is not read
    // whole; one within that is read, and its arguments refused unparsed
    // when they pass the cap.
    const std::string too_large(page::request_too_large_text);
    view()->send(companion, large(6, "stop_swtor_log_watcher", 40 << 20));
    EXPECT_EQ(reply_to(view()->posted, 6), refused(too_large));
    view()->send(companion, request(7, "plugin:event|emit",
                                    {{"event", "companion-big"}, {"payload", std::string(17 << 20, 'x')}}));
    EXPECT_EQ(reply_to(view()->posted, 7), refused(too_large));
    json bytes = json::parse(request(8, "start_swtor_folder_watcher"));
    bytes.erase("args");
    bytes["bytes"] = "AAH/";
    view()->send(companion, bytes.dump());
    EXPECT_EQ(reply_to(view()->posted, 8),
              refused("invalid args `folder` for command `start_swtor_folder_watcher`: command "
                      "start_swtor_folder_watcher expected a value for key folder but the IPC call used a "
                      "bytes payload"));
    // And the page's own events have their bound, to a listener that has not
    // run them yet: the fourth megabyte is refused.
    view()->send(companion, request(9, "plugin:event|listen", {{"event", "companion-big"}}));
    view()->send(companion, listening(reply_to(view()->posted, 9)["value"]));
    std::vector<json> emits;
    for (int id = 10; id < 15; ++id) {
        view()->send(companion,
                     request(id, "plugin:event|emit",
                             {{"event", "companion-big"}, {"payload", std::string(1 << 20, 'x')}}));
        emits.push_back(reply_to(view()->posted, id));
    }
    const json sent = {{"ok", true}, {"value", nullptr}};
    EXPECT_THAT(emits, ElementsAre(sent, sent, sent, refused(std::string(page::page_events_full_text)),
                                   refused(std::string(page::page_events_full_text))));
}

TEST_F(WebViewWindowTest, EventsReachOnlyTheCoveredDocumentsListenersInOrder) {
    open();
    go_to_companion();
    view()->send(companion, request(1, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    const std::uint64_t listener = reply_to(view()->posted, 1)["value"].get<std::uint64_t>();
    // Until the relay says that the page has its handler, an event would
    // reach nobody there: none goes.
    view()->posted.clear();
    window_->events()->emit("swtor-log-lines", json::array({"before the page had its handler"}));
    pump();
    EXPECT_TRUE(view()->posted.empty());
    view()->send(companion, listening(listener + 1));  // not this document's
    view()->send(companion, listening(listener));
    view()->posted.clear();

    const events::AppHandle sink = window_->events();
    std::thread worker([sink]() {
        for (int i = 0; i < 50; ++i)
            sink->emit("swtor-log-lines", json::array({"line " + std::to_string(i)}));
        sink->emit("swtor-new-session", "combat_2.txt");  // nobody listens for it
    });
    worker.join();
    std::vector<std::string> lines;
    ASSERT_TRUE(Loop::pump_until([&]() {
        lines.clear();
        for (const json& message : posted(view()->posted)) {
            EXPECT_EQ(message["kestrone"], "events");
            for (const json& item : message["items"]) {
                EXPECT_EQ(item[0], json::array({listener}));
                EXPECT_EQ(item[1], "swtor-log-lines");
                lines.push_back(item[2][0].get<std::string>());
            }
        }
        return lines.size() == 50;
    }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));

    // A new document starts without listeners, and an uncovered one gets none.
    view()->posted.clear();
    view()->commit(companion + "next");
    sink->emit("swtor-log-lines", json::array({"after"}));
    pump();
    EXPECT_TRUE(view()->posted.empty());
    view()->send(companion + "next", request(2, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    view()->commit("https://evil.example/");
    view()->posted.clear();
    sink->emit("swtor-log-lines", json::array({"not for you"}));
    pump();
    EXPECT_TRUE(view()->posted.empty());

    // None after the window closed.
    ::DestroyWindow(window_->handle());
    EXPECT_TRUE(closed_);
    sink->emit("swtor-log-lines", json::array({"late"}));
    pump();
}

TEST_F(WebViewWindowTest, NoWatchEventGoesWhileAListenForOneIsOnItsWay) {
    open();
    go_to_companion();
    // A late listen of a document that the window has left is refused: it
    // would sit here unconfirmed and hold back every watch event.
    view()->send(companion + "old", request(1, "plugin:event|listen", {{"event", "swtor-new-session"}}));
    EXPECT_EQ(reply_to(view()->posted, 1),
              (json{{"ok", false}, {"value", "Command plugin:event|listen not allowed by ACL"}}));
    // Lines first, and sessions in the next await: the relay confirms the
    // lines only once the second listen is on its way.
    view()->send(companion, request(2, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    view()->send(companion, request(3, "plugin:event|listen", {{"event", "swtor-new-session"}}));
    const json lines = reply_to(view()->posted, 2)["value"];
    const json sessions = reply_to(view()->posted, 3)["value"];
    view()->send(companion, listening(lines));
    view()->posted.clear();
    window_->events()->emit_watch_event("swtor-new-session", "combat_2.txt", {"K1.position", ""}, []() {});
    pump();
    EXPECT_TRUE(view()->posted.empty());
    view()->send(companion, listening(sessions));
    ASSERT_TRUE(Loop::pump_until([&]() { return !view()->posted.empty(); }));
    const json delivered = json::parse(view()->posted.at(0));
    EXPECT_EQ(delivered["items"],
              json::parse(R"([[[)" + sessions.dump() +
                          R"(],"swtor-new-session","combat_2.txt",{"position":"K1.position"}]])"));
}

// The page's side of a burst, as its relay sees it: the lines in the order
// they came, and the pieces it has not yet said it took.
struct BurstPage {
    std::vector<std::string> lines;
    std::deque<std::uint64_t> untaken;
    std::size_t read = 0;  // of the messages posted to the page

    // Takes in what was posted since; returns how many pieces wait.
    std::size_t look(const fake::WebView& view) {
        for (; read < view.posted.size(); ++read) {
            const json message = json::parse(view.posted[read]);
            if (message["kestrone"] != "events") continue;
            untaken.push_back(message["piece"].get<std::uint64_t>());
            for (const json& item : message["items"])
                for (const json& line : item[2]) lines.push_back(line.get<std::string>());
        }
        return untaken.size();
    }
    // The relay's answer for its oldest piece.
    void take_one(fake::WebView& view) {
        if (untaken.empty()) return;
        view.send(companion,
                  json{{"kestrone", "taken"}, {"piece", untaken.front()}, {"taken", true}, {"document", "d1"}}
                      .dump());
        untaken.pop_front();
    }
};

// One document of the companion page as its relay plays it: the mark that
// it sends with every message, and the pieces of events that reached it.
struct RelayDocument {
    RelayDocument(fake::WebView& in, std::string its_mark) : view(in), mark(std::move(its_mark)) {}
    fake::WebView& view;
    std::string mark;
    int shown = view.document;  // the fake's number for it
    std::size_t read = 0;       // of the messages that the window posted
    std::deque<json> pieces;    // reached it, not yet handed to its listeners
    std::vector<std::string> heard;

    void listen(int id) {
        view.send(companion, json{{"id", id},
                                  {"document", mark},
                                  {"cmd", "plugin:event|listen"},
                                  {"args", json{{"event", "swtor-log-lines"}}.dump()}}
                                 .dump());
        const json listener = reply_to(view.posted, id)["value"];
        view.send(companion,
                  json{{"kestrone", "listening"}, {"listener", listener}, {"document", mark}}.dump());
    }
    void look() {
        for (; read < view.reached.size(); ++read) {
            const auto& [document, text] = view.reached[read];
            const json message = json::parse(text);
            if (document == shown && message["kestrone"] == "events") pieces.push_back(message);
        }
    }
    // Its listeners run for every piece that reached it; the numbers of those
    // pieces, which it is yet to answer.
    std::vector<std::uint64_t> hear() {
        look();
        std::vector<std::uint64_t> numbers;
        for (; !pieces.empty(); pieces.pop_front()) {
            for (const json& item : pieces.front()["items"])
                for (const json& line : item[2]) heard.push_back(line.get<std::string>());
            numbers.push_back(pieces.front()["piece"].get<std::uint64_t>());
        }
        return numbers;
    }
    void answer(std::uint64_t piece, bool taken, const std::string& as) {
        view.send(companion,
                  json{{"kestrone", "taken"}, {"piece", piece}, {"taken", taken}, {"document", as}}.dump());
    }
};

std::vector<std::string> lines_numbered(int first, int end) {
    std::vector<std::string> lines;
    for (int number = first; number < end; ++number) lines.push_back("line " + std::to_string(number));
    return lines;
}

// A reload while the page works on a piece: the document left may answer
// after the next one has begun, or never. Lines that it said it took never go
// to the next document, and the others all do, in order, once; only the
// document that a piece went to answers for it, not another at its address.
TEST_F(WebViewWindowTest, ANewDocumentGetsExactlyTheLinesThatTheDocumentLeftDidNotTake) {
    enum class Late { taken, not_taken, never };
    for (const Late late : {Late::taken, Late::not_taken, Late::never}) {
        SCOPED_TRACE(static_cast<int>(late));
        runtime_ = std::make_unique<fake::Runtime>();
        open();
        go_to_companion();
        const events::AppHandle sink = window_->events();
        int receipts = 0;
        const auto emit_lines = [&](int first, int end) {
            for (const std::string& line : lines_numbered(first, end))
                sink->emit_watch_event("swtor-log-lines", json::array({line}), {},
                                       [&receipts] { ++receipts; });
        };
        RelayDocument left{*view(), "d1"};
        left.listen(1);
        emit_lines(0, 10);
        ASSERT_TRUE(Loop::pump_until([&] {
            left.look();
            return !left.pieces.empty();
        }));
        std::vector<std::uint64_t> unanswered;
        if (late == Late::taken)
            unanswered = left.hear();
        else
            for (const json& piece : left.pieces) unanswered.push_back(piece["piece"].get<std::uint64_t>());

        view()->begin_document(companion);
        RelayDocument next{*view(), "d2"};
        next.listen(2);
        // Not the old document's to answer, though its address is the same.
        for (const std::uint64_t piece : unanswered) left.answer(piece, false, next.mark);
        emit_lines(10, 20);
        pump();
        next.look();
        EXPECT_THAT(next.pieces, IsEmpty()) << "lines went past those the document left has not answered for";
        if (late != Late::never)
            for (const std::uint64_t piece : unanswered) left.answer(piece, late == Late::taken, left.mark);
        view()->complete_navigation();

        const auto take_all = [&] {
            for (const std::uint64_t piece : next.hear()) next.answer(piece, true, next.mark);
            return receipts == 20;
        };
        ASSERT_TRUE(Loop::pump_until(take_all)) << receipts << " receipts";
        Loop::pump_until([&] { return !take_all(); }, 200);
        EXPECT_EQ(left.heard, late == Late::taken ? lines_numbered(0, 10) : std::vector<std::string>());
        EXPECT_EQ(next.heard, late == Late::taken ? lines_numbered(10, 20) : lines_numbered(0, 20));
        // And the queue goes on.
        emit_lines(20, 25);
        ASSERT_TRUE(Loop::pump_until([&] { return take_all(), receipts == 25; }));
        EXPECT_EQ(next.heard.back(), "line 24");
        window_.reset();
        runtime_.reset();
        EXPECT_EQ(fake::live_objects, 0);
    }
    runtime_ = std::make_unique<fake::Runtime>();
}

// The window holds a few MiB of events for the page, no more: a worker that
// emits faster than the page takes waits, and the window's close lets it go.
TEST_F(WebViewWindowTest, AWorkerFasterThanThePageWaitsForItUntilTheWindowCloses) {
    open();
    go_to_companion();
    view()->send(companion, request(1, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    ASSERT_EQ(reply_to(view()->posted, 1)["ok"], true);
    view()->send(companion, listening(reply_to(view()->posted, 1)["value"]));
    view()->posted.clear();

    // Lines of 256 KiB: 48 of them are three times what the window holds.
    const events::AppHandle sink = window_->events();
    std::atomic<int> returned{0};
    const auto burst = [&sink, &returned](int first, int count) {
        return std::async(std::launch::async, [sink, &returned, first, count] {
            for (int number = first; number < first + count; ++number) {
                sink->emit("swtor-log-lines",
                           json::array({std::to_string(number) + ":" + std::string(256 * 1024, 'x')}));
                ++returned;
            }
        });
    };
    BurstPage page;
    // The worker has more to emit and emits no more while the loop runs.
    const auto waits = [&](int emitted_by_then) {
        const int seen = returned;
        Loop::pump_until([]() { return false; }, 300);
        page.look(*view());
        return seen < emitted_by_then && returned == seen;
    };

    auto worker = burst(0, 48);
    ASSERT_TRUE(Loop::pump_until([&] { return waits(48); }, 20000)) << "the worker never waited";
    EXPECT_EQ(page.untaken.size(), 2u);
    EXPECT_LT(page.lines.size(), 48u);
    // A page that takes its pieces gets every line.
    ASSERT_TRUE(Loop::pump_until(
        [&] {
            page.look(*view());
            page.take_one(*view());
            return page.lines.size() == 48;
        },
        30000));
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A page that takes nothing more, and the window closes under the wait.
    auto next = burst(48, 48);
    ASSERT_TRUE(Loop::pump_until([&] { return waits(96); }, 20000)) << "the worker never waited";
    ::DestroyWindow(window_->handle());
    EXPECT_EQ(next.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the worker still waits";
    pump();
    page.look(*view());
    EXPECT_LT(page.lines.size(), 96u);
    for (std::size_t i = 0; i < page.lines.size(); ++i)
        ASSERT_TRUE(page.lines[i].starts_with(std::to_string(i) + ":")) << i;
}

// The stop flag is held while the worker emits; a stop that waited for it
// while the worker waits for the page would wait for ever.
TEST_F(WebViewWindowTest, AStopWhileTheWorkerWaitsForThePageAnswersOnceThePageHasAnsweredAndNothingFollows) {
    const testing::TempFolder folder;
    const std::filesystem::path log = folder / "combat_2026-12-17_08_00_00_000000.txt";
    testing::write_file(log, "");
    open();
    go_to_companion();
    view()->send(companion, request(1, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    view()->send(companion, listening(reply_to(view()->posted, 1)["value"]));
    view()->send(companion,
                 request(2, "start_swtor_folder_watcher", {{"folder", testing::text_of(folder.path())}}));
    ASSERT_EQ(reply_to(view()->posted, 2), (json{{"ok", true}, {"value", testing::text_of(log.filename())}}));
    view()->posted.clear();

    // About 12 MB at once, three times what the window holds for the page.
    std::string burst;
    for (int number = 0; number < 400000; ++number)
        burst += "[08:00:00.000] line " + std::to_string(number) + "\r\n";
    testing::append_file(log, burst);
    // A page that takes nothing: the worker fills what the window holds and
    // comes to wait in its emission.
    BurstPage page;
    ASSERT_TRUE(Loop::pump_until([&] { return page.look(*view()) == 2; }, 20000));
    Loop::pump_until([]() { return false; }, 1000);
    ASSERT_EQ(page.look(*view()), 2u);

    // The stop waits for the pieces on their way to the page (so that the
    // next start knows where the page got to), but not for the worker.
    view()->send(companion, request(3, "stop_swtor_log_watcher"));
    EXPECT_EQ(reply_to(view()->posted, 3), json());
    ASSERT_TRUE(Loop::pump_until(
        [&] {
            page.look(*view());
            page.take_one(*view());
            return !reply_to(view()->posted, 3).is_null();
        },
        5000));
    EXPECT_EQ(reply_to(view()->posted, 3), (json{{"ok", true}, {"value", nullptr}}));
    // Once it has answered, nothing of that watch reaches the page.
    const std::size_t at_stop = page.lines.size();
    Loop::pump_until(
        [&] {
            page.look(*view());
            page.take_one(*view());
            return false;
        },
        1000);
    EXPECT_EQ(page.lines.size(), at_stop);
    ASSERT_GT(page.lines.size(), 0u);
    for (std::size_t i = 0; i < page.lines.size(); ++i)
        ASSERT_EQ(page.lines[i], "[08:00:00.000] line " + std::to_string(i));
}

TEST_F(WebViewWindowTest, NewWindowsExternalSchemesDownloadsAndPermissionsAreRefused) {
    open();
    go_to_companion();
    // Any document or frame may ask, without a click and in a loop: none gets a
    // window, and none starts a program outside ("If set to true and no
    // NewWindow is set for window.open(), the opened proxy is for a dummy
    // window object, but this window does not load and is immediately closed").
    for (int round = 0; round < 3; ++round)
        for (const char* uri : {"https://elsewhere.example/page", "http://elsewhere.example/",
                                "mailto:player@example.com", "tel:5551234", "ftp://files.example/x",
                                "https://x", companion.c_str(), start_page.c_str(), "about:blank"})
            EXPECT_TRUE(view()->new_window(uri)) << uri;
    pump();
    EXPECT_THAT(runtime_->opened, IsEmpty());
    EXPECT_TRUE(view()->external_scheme("ms-settings:privacy"));
    EXPECT_TRUE(view()->download("https://elsewhere.example/file.zip"));
    EXPECT_EQ(view()->permission(), COREWEBVIEW2_PERMISSION_STATE_DENY);

    view()->send(companion, request(1, "plugin:opener|open", {{"url", "https://a"}}));
    EXPECT_EQ(reply_to(view()->posted, 1)["value"],
              "Scoped command argument at position 0 was found, but failed regex validation "
              "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
    view()->send(companion, request(2, "plugin:opener|open", {{"url", "https://ab"}, {"with", "cmd.exe"}}));
    EXPECT_EQ(reply_to(view()->posted, 2)["ok"], false);
    // The page hears once the open has run, and what the desktop said.
    view()->send(companion, request(3, "plugin:opener|open", {{"url", "mailto:player@example.com"}}));
    EXPECT_EQ(reply_to(view()->posted, 3), json(nullptr));
    pump();
    EXPECT_EQ(reply_to(view()->posted, 3)["ok"], true);
    EXPECT_EQ(runtime_->opened.back(), L"mailto:player@example.com");
    runtime_->open_failure = "no program opens tel: addresses";
    view()->send(companion, request(4, "plugin:opener|open", {{"url", "tel:5551234"}}));
    pump();
    EXPECT_EQ(reply_to(view()->posted, 4),
              (json{{"ok", false}, {"value", "no program opens tel: addresses"}}));
}

// ShellExecuteExW gets the opener's own form of a target, or nothing: never
// the page's text past the pattern's prefix.
TEST_F(WebViewWindowTest, TheDesktopGetsOnlyTheOpenersFormOfATarget) {
    open();
    go_to_companion();
    const std::string refused =
        "Scoped command argument at position 0 was found, but failed regex validation "
        "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";
    const struct {
        std::string target;
        std::optional<std::wstring> opened;
    } cases[] = {
        {"https://ab\\..\\..\\x.desktop", L"https://ab/x.desktop"},
        {"https://Example.COM/a/../b?q", L"https://example.com/b?q"},
        {"https://ab/\xc3\xa9", L"https://ab/%C3%A9"},
        {"mailto:x@example.com?subject=hi&attach=C:%5CUsers%5Cx%5Ckey", L"mailto:x@example.com?subject=hi"},
        {"mailto:x@example.com?Attachment=/etc/passwd", L"mailto:x@example.com"},
        {"tel:0123;ext=4", L"tel:0123;ext=4"},
        {"https://a b c", std::nullopt},
        {"https://ab\t", std::nullopt},
        {"https://ab/\r\nx", std::nullopt},
        {"https://ab/\"x\"", std::nullopt},
        {"https://\xc3\xa9t\xc3\xa9.example/", std::nullopt},
        {"mailto:x@example.com\\..\\x.lnk", std::nullopt},
        {"tel:0123&calc", std::nullopt},
    };
    int id = 0;
    for (const auto& [target, opened] : cases) {
        runtime_->opened.clear();
        view()->send(companion, request(++id, "plugin:opener|open", {{"url", target}}));
        pump();
        if (opened) {
            EXPECT_EQ(reply_to(view()->posted, id), (json{{"ok", true}, {"value", nullptr}})) << target;
            EXPECT_THAT(runtime_->opened, ElementsAre(*opened)) << target;
        } else {
            EXPECT_EQ(reply_to(view()->posted, id), (json{{"ok", false}, {"value", refused}})) << target;
            EXPECT_THAT(runtime_->opened, IsEmpty()) << target;
        }
    }
}

TEST_F(WebViewWindowTest, APlainMailOrPhoneLinkLeavesThePageAsItIs) {
    open();
    go_to_companion();
    view()->send(companion, request(1, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
    ASSERT_EQ(reply_to(view()->posted, 1)["ok"], true);
    view()->send(companion, listening(reply_to(view()->posted, 1)["value"]));
    const std::size_t shown = view()->navigations.size();
    // "NavigationStarting and NavigationCompleted events will be raised,
    // regardless of ... Cancel"; with which status is not said.
    for (const char* link : {"mailto:player@example.com", "tel:5551234"})
        for (const COREWEBVIEW2_WEB_ERROR_STATUS status :
             {COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
              COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED})
            view()->follow_external_link(link, status);
    pump();
    EXPECT_EQ(view()->navigations.size(), shown);
    EXPECT_EQ(view()->source, companion);
    // The page and its listener stay.
    view()->posted.clear();
    window_->events()->emit("swtor-log-lines", json::array({"after the link"}));
    ASSERT_TRUE(Loop::pump_until([this]() { return !view()->posted.empty(); }));
    EXPECT_THAT(view()->posted[0], HasSubstr("after the link"));
}

TEST_F(WebViewWindowTest, AnUnreachableServiceGetsOurOfflinePageWithoutABridge) {
    open();
    view()->commit(companion, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
    ASSERT_TRUE(Loop::pump_until([this]() { return view()->source == "about:blank"; }));
    const std::string& page = view()->navigations.back();
    EXPECT_THAT(page, HasSubstr("Try again"));
    EXPECT_THAT(page, HasSubstr("did not accept the connection"));
    EXPECT_THAT(page, HasSubstr("every 5 seconds"));
    EXPECT_THAT(page, HasSubstr("setTimeout(retry,5000)"));
    // The offline page has no origin: nothing it asks is answered.
    view()->send("about:blank", request(1, "get_swtor_log_folder"));
    EXPECT_TRUE(view()->posted.empty());
    // The next failure in a row waits longer.
    view()->commit(companion, false, COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT);
    ASSERT_TRUE(Loop::pump_until(
        [this]() { return view()->navigations.back().find("every 10 seconds") != std::string::npos; }));
    // A cancelled navigation is no failure.
    const std::size_t shown = view()->navigations.size();
    view()->commit(companion, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
    pump();
    EXPECT_EQ(view()->navigations.size(), shown);
}

TEST_F(WebViewWindowTest, AServerThatAnswersWithAnHttpErrorWasReachedAndItsPageStays) {
    open();
    go_to_companion();
    const std::size_t shown = view()->navigations.size();
    // IsSuccess is "FALSE for a navigation that ended up in an error page
    // (failures due to no network, DNS lookup failure, HTTP server responds
    // with 4xx)"; HttpStatusCode tells the server's answer from no answer.
    const std::pair<int, COREWEBVIEW2_WEB_ERROR_STATUS> answers[] = {
        {404, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
        {403, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
        {401, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED},
        {407, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED},
        {503, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
    };
    for (const auto& [http_status, status] : answers) {
        const std::string address = companion + "answered/" + std::to_string(http_status);
        view()->commit_http_error(address, http_status, status);
        pump();
        EXPECT_EQ(view()->navigations.size(), shown) << http_status;
        EXPECT_EQ(view()->source, address);
    }
    // A proxy's sign-in before any server was reached is no failure either.
    view()->commit(companion, false, COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED);
    pump();
    EXPECT_EQ(view()->navigations.size(), shown);
}

TEST_F(WebViewWindowTest, ReleaseBuildsTrustNoExtraCertificate) {
    open();
    EXPECT_FALSE(view()->has_certificate_handler());
}

TEST_F(WebViewWindowTest, TheDevelopmentCertificateIsTrustedForItsHostAndPemOnly) {
    const kestrone::testing::TempFolder folder;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBdev\n-----END CERTIFICATE-----\n";
    std::ofstream(folder.path() / "dev.pem") << pem;
    ApplicationContext with = context();
    with.development_certificate = (folder.path() / "dev.pem").string();
    open(std::move(with));
    ASSERT_TRUE(view()->has_certificate_handler());
    // The failed navigation before the event shows no offline page.
    const std::size_t shown = view()->navigations.size();
    view()->commit(companion, false, COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID);
    pump();
    EXPECT_EQ(view()->navigations.size(), shown);
    std::string crlf = pem;
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.insert(at, "\r");
    EXPECT_EQ(view()->certificate_error(companion, crlf),
              COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
    view()->commit(companion);

    // "This event will raise for all web resources ... for non-navigations
    // the web request is cancelled": an image or a script of the page that
    // is refused goes alone, and the page stays.
    const std::string other_pem = "-----BEGIN CERTIFICATE-----\nMIIBother\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(view()->certificate_error("https://evil.example/image.png", pem),
              COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    EXPECT_EQ(view()->certificate_error(companion + "script.js", other_pem),
              COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    EXPECT_EQ(view()->certificate_error(companion + "style.css", pem),
              COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
    pump();
    EXPECT_EQ(view()->navigations.size(), shown);
    EXPECT_EQ(view()->source, companion);

    // A navigation whose certificate is refused ends on the offline page,
    // with no way past it.
    view()->commit(companion + "next", false, COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID);
    EXPECT_EQ(view()->certificate_error(companion + "next", other_pem),
              COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
    ASSERT_TRUE(Loop::pump_until([this]() { return view()->source == "about:blank"; }));
    EXPECT_THAT(view()->navigations.back(), HasSubstr("certificate"));
}

TEST_F(WebViewWindowTest, ARendererOrBrowserFailureIsRecovered) {
    open();
    go_to_companion();
    view()->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view()->reloads, 1);
    fake::WebView* first = view();
    first->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    EXPECT_EQ(first->handler_count(), 0u);
    ASSERT_TRUE(Loop::pump_until([&]() { return view() != first && view()->source == start_page; }));
    EXPECT_EQ(runtime_->environments.size(), 2u);
    EXPECT_FALSE(closed_);
}

TEST_F(WebViewWindowTest, AnUnresponsivePageIsLeftAloneAndRendererExitsAreReloadedOnlyFourTimes) {
    open();
    go_to_companion();
    // Microsoft: the renderer "has become unresponsive to user input" and the
    // event "will run every few seconds until the process becomes responsive
    // again", as a long-running script makes it: no reason to reload.
    for (int report = 0; report < 3; ++report)
        view()->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    EXPECT_EQ(view()->reloads, 0);
    for (int exit = 1; exit <= 4; ++exit) {
        view()->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        EXPECT_EQ(view()->reloads, exit);
    }
    // The fifth within two minutes: our page, with a way back by hand.
    const std::size_t navigations = view()->navigations.size();
    view()->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    EXPECT_EQ(view()->reloads, 4);
    ASSERT_EQ(view()->navigations.size(), navigations + 1);
    EXPECT_THAT(view()->navigations.back(), HasSubstr("Reload"));
    EXPECT_FALSE(closed_);
}

// The thread's keyboard, as the runtime's key event finds it: these keys
// held, and no other.
void hold_keys(const std::vector<int>& keys) {
    BYTE state[256] = {};
    for (const int key : keys) state[key] = 0x80;
    ::SetKeyboardState(state);
}

TEST_F(WebViewWindowTest, F5AndCtrlRReloadInEveryBuildAndOnOurPageTryItsAddressAgain) {
    struct Press {
        std::vector<int> held;
        UINT key;
        bool reloads;
    };
    const Press presses[] = {
        {{}, VK_F5, true},          {{VK_SHIFT}, VK_F5, true},           {{VK_CONTROL}, VK_F5, true},
        {{VK_CONTROL}, 'R', true},  {{VK_CONTROL, VK_SHIFT}, 'R', true}, {{}, 'R', false},
        {{VK_MENU}, VK_F5, false},  {{VK_CONTROL, VK_MENU}, 'R', false}, {{VK_LWIN}, VK_F5, false},
        {{VK_CONTROL}, 'P', false}, {{VK_CONTROL}, 'F', false},          {{}, VK_F12, false},
    };
    const std::string elsewhere = "https://elsewhere.example/page";
    for (const bool developer_tools : {false, true}) {
        ApplicationContext with = context();
        with.developer_tools = developer_tools;
        open(std::move(with));
        go_to_companion();
        fake::Controller* controller = runtime_->controller();
        // The runtime's reload, which the page has as a browser gives it;
        // every other key as the build has them all.
        for (const Press& press : presses) {
            hold_keys(press.held);
            const fake::Controller::KeyAnswer answer = controller->press(press.key);
            EXPECT_FALSE(answer.handled) << press.key;
            EXPECT_EQ(answer.browser_acts, press.reloads || developer_tools)
                << "key " << press.key << " with " << press.held.size() << " held, developer tools "
                << developer_tools;
        }
        hold_keys({});
        EXPECT_EQ(controller->press(VK_F5, COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP).browser_acts, developer_tools);
        EXPECT_THAT(view()->executed, IsEmpty());

        // Our page for the service that could not be reached, and for
        // another address that could not: the key asks for it again.
        for (const std::string& address : {companion + "next", elsewhere}) {
            view()->commit(address, false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
            ASSERT_TRUE(Loop::pump_until([this]() { return view()->source == "about:blank"; }));
            for (const Press& press : presses) {
                if (!press.reloads) continue;
                hold_keys(press.held);
                view()->executed.clear();
                EXPECT_TRUE(controller->press(press.key).handled) << press.key;
                EXPECT_THAT(view()->executed, ElementsAre("location.replace(\"" + address + "\")"));
            }
            hold_keys({});
            view()->commit(companion);
        }
        // Our page once the page's process has ended five times: the
        // companion page, as its Reload button asks.
        for (int exit = 0; exit < page::PageRecovery::deaths_bound; ++exit)
            view()->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
        ASSERT_TRUE(Loop::pump_until([this]() { return view()->source == "about:blank"; }));
        view()->executed.clear();
        EXPECT_TRUE(controller->press(VK_F5).handled);
        EXPECT_THAT(view()->executed, ElementsAre("location.replace(\"" + companion + "\")"));
        window_.reset();
        runtime_ = std::make_unique<fake::Runtime>();
    }
}

TEST_F(WebViewWindowTest, AMissingRuntimeIsToldByTheLoadersResultAtOnceOrInTheCompletion) {
    const HRESULT missing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    struct Case {
        bool at_once;
        HRESULT result;
        bool runtime_missing;
    };
    for (const Case& each : {Case{true, missing, true}, Case{false, missing, true},
                             Case{true, E_ACCESSDENIED, false}, Case{false, E_ACCESSDENIED, false}}) {
        runtime_ = std::make_unique<fake::Runtime>();
        (each.at_once ? runtime_->create_result : runtime_->completion_result) = each.result;
        Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
        const WindowRunEnd end = run_webview_application(context(), std::move(opener.value()), *runtime_);
        EXPECT_EQ(end.runtime_missing, each.runtime_missing) << each.at_once << " " << end.failure;
        if (each.runtime_missing) {
            EXPECT_THAT(end.failure, HasSubstr("WebView2 Runtime"));
            EXPECT_THAT(end.failure, HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));
        } else {
            EXPECT_THAT(end.failure, HasSubstr("the WebView2 runtime cannot start"));
        }
    }
}

TEST_F(WebViewWindowTest, TheFolderChooserOpensFromTheMessageLoopAndAnswersWhenItCloses) {
    open();
    go_to_companion();
    const std::pair<bridge::FolderChoice, json> cases[] = {
        {bridge::FolderChoice::success(std::filesystem::path(L"C:\\Logs\\Kampf\u00e4")),
         {{"ok", true}, {"value", "C:\\Logs\\Kampf\xC3\xA4"}}},
        {bridge::FolderChoice::success(std::nullopt), {{"ok", true}, {"value", nullptr}}},
    };
    int id = 0;
    for (const auto& [chosen, expected] : cases) {
        const bridge::FolderChoice& answer = chosen;
        const int pick = ++id;
        const int again = ++id;
        const int other = ++id;
        runtime_->while_choosing = [&, this]() {
            // While it is open: one chooser at a time, and other requests go on.
            view()->send(companion, request(again, "pick_swtor_log_folder"));
            view()->send(companion, request(other, "stop_swtor_log_watcher"));
            runtime_->chooser_answer = answer;
        };
        const std::size_t opened_before = runtime_->choosers.size();
        view()->send(companion, request(pick, "pick_swtor_log_folder", {{"folder", "ignored"}}));
        // Not inside the handler of the page's message: from the loop, later.
        EXPECT_EQ(runtime_->choosers.size(), opened_before);
        ASSERT_TRUE(Loop::pump_until([&, this]() { return !reply_to(view()->posted, pick).is_null(); }));
        EXPECT_EQ(reply_to(view()->posted, pick), expected);
        EXPECT_EQ(reply_to(view()->posted, again),
                  (json{{"ok", false}, {"value", "the folder chooser is already open"}}));
        EXPECT_EQ(reply_to(view()->posted, other), (json{{"ok", true}, {"value", nullptr}}));
        const fake::Runtime::ChooserOpened& opened = runtime_->choosers.back();
        EXPECT_EQ(opened.owner, window_->handle());
        EXPECT_EQ(opened.handlers_running, 0);
        EXPECT_EQ(opened.title, L"Choose the folder of your SWTOR combat logs");
    }
    EXPECT_EQ(runtime_->choosers.size(), 2u);
}

TEST_F(WebViewWindowTest, ClosingTheWindowWhileItsChooserIsOpenIsANormalEnd) {
    open();
    go_to_companion();
    runtime_->while_choosing = [this]() { ::PostMessageW(window_->handle(), WM_CLOSE, 0, 0); };
    view()->send(companion, request(1, "pick_swtor_log_folder"));
    ASSERT_TRUE(Loop::pump_until([this]() { return closed_; }));
    pump();
    EXPECT_EQ(runtime_->choosers.size(), 1u);
    EXPECT_EQ(reply_to(view()->posted, 1), json(nullptr));
    EXPECT_EQ(window_->failure(), "");
}

// Presses a button of the system's chooser once it is up, from inside its
// modal loop, as a player would; with a folder typed into it first.
struct ChooserButton {
    static inline WPARAM button = 0;
    static inline std::wstring typed;
    static void CALLBACK press(HWND, UINT, UINT_PTR timer, DWORD) {
        const HWND chooser = ::FindWindowW(nullptr, L"Choose a folder");
        const HWND pressed = chooser ? ::GetDlgItem(chooser, static_cast<int>(button)) : nullptr;
        if (!pressed) return;
        ::KillTimer(nullptr, timer);
        if (!typed.empty()) {
            ::EnumChildWindows(
                chooser,
                [](HWND child, LPARAM) -> BOOL {
                    wchar_t kind[16] = {};
                    ::GetClassNameW(child, kind, 16);
                    if (std::wstring_view(kind) != L"Edit") return TRUE;
                    ::SetWindowTextW(child, typed.c_str());
                    return FALSE;
                },
                0);
        }
        ::PostMessageW(chooser, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                       reinterpret_cast<LPARAM>(pressed));
    }
};

// The system's own chooser, as Wine has it: opened where the window says,
// titled as it says, giving the folder typed into it, or nothing for Cancel.
TEST(SystemFolderChooser, GivesTheFolderTypedIntoItAndNothingForCancel) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        testing::TempFolder folder;
        const std::filesystem::path typed = folder / L"Kampf \u00e4";
        std::filesystem::create_directory(typed);
        const std::pair<WPARAM, std::optional<std::filesystem::path>> cases[] = {
            {IDCANCEL, std::nullopt},
            {IDOK, typed},
        };
        fake::Runtime runtime;
        for (const auto& [button, expected] : cases) {
            ChooserButton::button = button;
            ChooserButton::typed = expected ? expected->wstring() : L"";
            ::SetTimer(nullptr, 0, 50, &ChooserButton::press);
            const bridge::FolderChoice choice =
                runtime.WebViewRuntime::choose_folder(nullptr, folder.path(), L"Choose a folder");
            ASSERT_TRUE(choice.ok()) << choice.error();
            ASSERT_EQ(choice.value().has_value(), expected.has_value());
            if (expected) {
                EXPECT_TRUE(std::filesystem::equivalent(*choice.value(), *expected));
            }
        }
    }
    ::CoUninitialize();
}

TEST_F(WebViewWindowTest, ClosingWhileTheWebViewIsMadeIsANormalEnd) {
    Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
    Result<std::unique_ptr<WebViewWindow>> opened =
        WebViewWindow::open(context(), std::move(opener.value()), *runtime_, [this]() { closed_ = true; });
    ASSERT_TRUE(opened.ok());
    window_ = std::move(opened.value());
    ASSERT_TRUE(Loop::pump_until([this]() { return !runtime_->environments.empty(); }));
    runtime_->environments.back()->controller_result = E_ABORT;
    ::DestroyWindow(window_->handle());
    pump();
    EXPECT_TRUE(closed_);
    EXPECT_EQ(window_->failure(), "");
}

}  // namespace
}  // namespace kestrone::shell
