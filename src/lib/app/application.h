#pragma once

namespace kestrone::app {

// Runs the program: builds the application context on a thread of its own
// with an 8 MiB stack, then opens the window and runs until it is closed.
// Ends the process itself: with 0 once the window is closed (a watch's worker
// may still be running, so nothing is torn down under it), with 101 and a
// message on standard error when the program cannot start. Main thread only.
[[noreturn]] void start_application();

}  // namespace kestrone::app
