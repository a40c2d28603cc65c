#include "app/application.h"

#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::app {

// Until the program has its window, it serves the bridge headless, on
// standard input and output.
int start_application() { return stdio_bridge::run_stdio_bridge_on_standard_streams(); }

}  // namespace kestrone::app
