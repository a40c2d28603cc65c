#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {

// Linux streams carry bytes as they are already.
void use_binary_standard_streams() {}

}  // namespace kestrone::stdio_bridge
