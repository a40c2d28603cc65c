// kestrone-bridge: the program's command bridge and events on standard input
// and output, one JSON object per line, for the companion page's developers,
// for tests and for benchmarks.
#include "stdio_bridge/stdio_bridge.h"

int main() { return kestrone::stdio_bridge::run_stdio_bridge_on_standard_streams(); }
