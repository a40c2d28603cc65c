#pragma once

#include "common/result.h"
#include "shell/shell.h"

namespace kestrone::app {

// Builds the application context from what the build embedded: the
// configuration, the start page, the window icon, the page scripts and the
// access grant. Runs on the context thread; touches nothing shared.
Result<shell::ApplicationContext> build_application_context();

}  // namespace kestrone::app
