#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::app {

// Until the program has its Windows window, it serves the bridge headless, on
// the standard handles it inherits.
void start_application() {
    const int exit_code = stdio_bridge::run_stdio_bridge_on_standard_streams();
    std::fflush(nullptr);
    // Skips static destructors, as on Linux: a watch's worker thread may still
    // be using the watch state, and it ends with the process.
    std::_Exit(exit_code);
}

}  // namespace kestrone::app
