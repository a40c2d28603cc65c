#pragma once

#include <span>
#include <string_view>

// The environment variables through which whoever starts the program could
// open its page to a debugger from outside, with the bridge in reach: the web
// engine reads them when it starts. A build without developer tools takes
// them out of its environment first. Call before the web engine starts, while
// no other thread reads the environment.
namespace kestrone::page {

// The web engine's names for them on this system.
std::span<const std::string_view> remote_inspection_variables();

void clear_remote_inspection_variables();

}  // namespace kestrone::page
