#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {

// Windows raises no signal for a reader that goes away, and a failed write is
// seen at the next input line.
int run_stdio_bridge_on_standard_streams() {
    // Bytes exactly as they are: the C runtime would otherwise write every LF
    // as CR LF and take a Ctrl-Z in the input for its end. It fails only for a
    // handle that is not open, which then carries nothing anyway.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    std::ios::sync_with_stdio(false);
    return run_stdio_bridge(std::cin, std::cout);
}

}  // namespace kestrone::stdio_bridge
