#if !defined(__linux__)
static_assert(false, "inspection_environment_linux.cpp builds on Linux only; Windows has its own");
#endif

#include <cstdlib>
#include <string>

#include "page/inspection_environment.h"

namespace kestrone::page {

namespace {

// WebKitGTK's remote inspector (served to another WebKit browser) and its
// HTTP inspector (served to any browser), each at the address given.
constexpr std::string_view variables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

}  // namespace

std::span<const std::string_view> remote_inspection_variables() { return variables; }

void clear_remote_inspection_variables() {
    // The engine's child processes inherit the environment: gone here, gone there.
    for (const std::string_view name : variables) ::unsetenv(std::string(name).c_str());
}

}  // namespace kestrone::page
