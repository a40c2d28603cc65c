// kestrone-bridge: the program's command bridge and events on standard input
// and output, one JSON object per line, for the companion page's developers,
// for tests and for benchmarks.
#include <exception>
#include <iostream>

#include "stdio_bridge/stdio_bridge.h"

int main() {
    try {
        return kestrone::stdio_bridge::run_stdio_bridge_on_standard_streams();
    } catch (const std::exception& error) {
        // Only the start can throw: the system refused the writer's thread.
        std::cerr << "kestrone-bridge: cannot start: " << error.what() << '\n';
        return 1;
    }
}
