#pragma once

#include <istream>
#include <ostream>
#include <string_view>

// The bridge with standard input and output standing in for the page, so the
// companion page's developers, tests and benchmarks can see and drive what the
// program does without a window. One JSON object per line:
//   in:  {"id": <any>, "cmd": "<name>", "args": <any JSON>}    (no args: {})
//        {"id": <any>, "cmd": "<name>", "bytes": "<base64>"}   (a raw payload)
//   out: {"id": <id>, "ok": <value>} or {"id": <id>, "err": "<text>"}
//        {"event": "<name>", "payload": <value>}
// A line that is not such a request is answered with {"id": null, "err": ...}.
namespace kestrone::stdio_bridge {

// Serves requests until the end of input, then ends the watch and returns 0.
// Every output line is written whole and flushed at once, from whichever
// thread produced it.
int run_stdio_bridge(std::istream& in, std::ostream& out);

// Makes standard input and output carry bytes exactly as they are. Windows'
// C runtime would otherwise write every LF as CR LF and take a Ctrl-Z in the
// input for its end. Call before the first read or write.
void use_binary_standard_streams();

}  // namespace kestrone::stdio_bridge
