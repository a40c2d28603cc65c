#if !defined(_WIN32)
static_assert(false, "inspection_environment_win.cpp builds on Windows only; Linux has its own");
#endif

#include <windows.h>

#include <string>

#include "page/inspection_environment.h"

namespace kestrone::page {

namespace {

// What the WebView2 loader reads from the environment as it creates the
// environment: browser arguments (such as --remote-debugging-port) added to
// ours, and the pipe through which a script debugger attaches, with the flag
// that has the page wait for it.
constexpr std::string_view variables[] = {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                          "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
                                          "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER"};

}  // namespace

std::span<const std::string_view> remote_inspection_variables() { return variables; }

void clear_remote_inspection_variables() {
    // The loader asks the process's environment block, which is what this changes.
    for (const std::string_view name : variables)
        ::SetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(), nullptr);
}

}  // namespace kestrone::page
