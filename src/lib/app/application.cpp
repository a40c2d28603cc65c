#include "app/application.h"

#include <iostream>

#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::app {

// Until the program has its window, it serves the bridge headless, on
// standard input and output.
int start_application() {
    stdio_bridge::use_binary_standard_streams();
    return stdio_bridge::run_stdio_bridge(std::cin, std::cout);
}

}  // namespace kestrone::app
