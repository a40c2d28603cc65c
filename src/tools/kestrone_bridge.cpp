// kestrone-bridge: the program's command bridge and events on standard input
// and output, one JSON object per line, for the companion page's developers,
// for tests and for benchmarks.
#include <iostream>

#include "stdio_bridge/stdio_bridge.h"

int main() {
    kestrone::stdio_bridge::use_binary_standard_streams();
    std::ios::sync_with_stdio(false);
    return kestrone::stdio_bridge::run_stdio_bridge(std::cin, std::cout);
}
