#pragma once

namespace kestrone::app {

// Runs the program and returns its exit code: 0 after a normal end, 101 after
// a failure to start.
int start_application();

}  // namespace kestrone::app
