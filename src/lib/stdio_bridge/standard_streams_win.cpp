#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {

void use_binary_standard_streams() {
    // Fails only for a handle that is not open, which then carries nothing anyway.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace kestrone::stdio_bridge
