#include <iostream>

#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {

// Windows raises no signal for a reader that goes away, and a failed write is
// seen at the next input line.
int run_stdio_bridge_on_standard_streams() {
    std::ios::sync_with_stdio(false);
    return run_stdio_bridge(std::cin, std::cout);
}

}  // namespace kestrone::stdio_bridge
