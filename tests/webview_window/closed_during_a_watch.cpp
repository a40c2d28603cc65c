// The program's own start-up, with the fake runtime in place of Edge's: the
// companion page starts a watch on a folder that a log is being written into,
// and once its lines arrive the window gets WM_CLOSE while the watch and the
// writer go on. The process must then end by itself with exit code 0, and no
// static destructor may run under the watch's worker.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "access_policy/access_policy.h"
#include "app/application.h"
#include "fake_webview2.h"

namespace {

using kestrone::Result;
using nlohmann::json;

constexpr ULONGLONG patience_ms = 30000;
constexpr std::size_t lines_before_closing = 20;

kestrone::fake::Runtime* runtime = nullptr;
std::filesystem::path folder;
ULONGLONG started = 0;
int step = 0;

// Says so if the program's end tore the statics down.
struct StaticsWitness {
    StaticsWitness() = default;
    StaticsWitness(const StaticsWitness&) = delete;
    StaticsWitness& operator=(const StaticsWitness&) = delete;
    ~StaticsWitness() { std::fputs("a static destructor ran at the end of the program\n", stderr); }
} witness;

[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "failed: %s\n", why.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
}

std::string request(int id, const std::string& cmd, const json& args) {
    return json{{"id", id}, {"document", "d1"}, {"cmd", cmd}, {"args", args.dump()}}.dump();
}

// The game at work: a line every few milliseconds, until the process ends.
void write_log(std::filesystem::path log) {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    for (int i = 0;; ++i) {
        out << "[12:00:00.000] [@Player] [line " << i << "]\n";
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The lines delivered so far. Each new piece of events is answered as the
// page's relay answers it, so that the window goes on sending.
std::size_t lines_delivered(kestrone::fake::WebView& view, const std::string& companion) {
    static std::size_t answered = 0;  // of the messages posted to the page
    static std::size_t lines = 0;
    for (; answered < view.posted.size(); ++answered) {
        const json message = json::parse(view.posted[answered]);
        if (message["kestrone"] != "events") continue;
        for (const json& item : message["items"])
            if (item[1] == "swtor-log-lines") lines += item[2].size();
        view.send(
            companion,
            json{{"kestrone", "taken"}, {"piece", message["piece"]}, {"taken", true}, {"document", "d1"}}
                .dump());
    }
    return lines;
}

// The program's window, on this thread: other test programs may show theirs
// on the same desktop at the same time.
HWND own_window() {
    HWND found = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t name[64] = {};
            ::GetClassNameW(window, name, 64);
            if (std::wstring_view(name) != L"KestroneCompanionWindow") return TRUE;
            *reinterpret_cast<HWND*>(out) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

json reply_to(const std::vector<std::string>& posted, int id) {
    for (const std::string& text : posted) {
        const json message = json::parse(text);
        if (message["kestrone"] == "reply" && message["id"] == id)
            return json::parse(message["reply"].get<std::string>());
    }
    return nullptr;
}

void step_page(kestrone::fake::WebView* view) {
    const std::string companion = std::string(kestrone::access_policy::companion_origin) + "/";
    if (step == 0) {
        if (!view || view->source != "kestrone://localhost/index.html") return;
        view->commit(companion);
        view->send(companion, request(1, "plugin:event|listen", {{"event", "swtor-log-lines"}}));
        view->send(companion, json{{"kestrone", "listening"},
                                   {"listener", reply_to(view->posted, 1)["value"]},
                                   {"document", "d1"}}
                                  .dump());
        view->send(companion, request(2, "start_swtor_folder_watcher",
                                      {{"folder", kestrone::fake::narrow(folder.wstring())}}));
        const json started_watch = reply_to(view->posted, 2);
        if (started_watch.value("ok", false) != true)
            give_up("the watch did not start: " + started_watch.dump());
        std::thread(write_log, folder / started_watch["value"].get<std::string>()).detach();
        step = 1;
    } else if (step == 1) {
        const std::size_t lines = lines_delivered(*view, companion);
        if (lines < lines_before_closing) return;
        const HWND window = own_window();
        if (!window) give_up("there is no window to close");
        std::printf("closing the window after %zu lines, with the watch running\n", lines);
        std::fflush(stdout);
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        step = 2;
    }
}

void CALLBACK drive(HWND, UINT, UINT_PTR, DWORD) noexcept {
    try {
        if (step < 2 && ::GetTickCount64() - started > patience_ms)
            give_up("no lines reached the page in time (step " + std::to_string(step) + ")");
        step_page(runtime->view());
    } catch (const std::exception& error) {
        give_up(error.what());
    } catch (...) {
        give_up("the driver threw");
    }
}

Result<std::unique_ptr<kestrone::shell::WebViewRuntime>> fake_runtime() {
    auto made = std::make_unique<kestrone::fake::Runtime>();
    runtime = made.get();
    started = ::GetTickCount64();
    // On the thread that runs the window's message loop, as the page would be.
    if (!::SetTimer(nullptr, 0, 20, &drive)) give_up("no timer");
    return Result<std::unique_ptr<kestrone::shell::WebViewRuntime>>::success(std::move(made));
}

}  // namespace

int main() {
    folder = std::filesystem::temp_directory_path() /
             ("kestrone-closed-during-a-watch-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "combat_2026-12-17_08_00_00_000000.txt", std::ios::binary)
        << "[11:59:59.000] [@Player] [before the watch]\n";
    kestrone::shell::use_webview_runtime_loader(&fake_runtime);
    kestrone::app::start_application();
}
