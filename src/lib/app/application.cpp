#include "app/application.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "app/application_context.h"
#include "shell/shell.h"
#include "stack_thread/stack_thread.h"

namespace kestrone::app {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr int startup_failure = 101;

[[noreturn]] void end_process(int exit_code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Skips static destructors: a watch's worker thread may still be using
    // the watch state, and it ends with the process.
    std::_Exit(exit_code);
}

[[noreturn]] void fail_to_start(const std::string& message) {
    std::cerr << message << std::endl;
    end_process(startup_failure);
}

}  // namespace

void start_application() {
    shell::ApplicationBuilder builder;
    Result<page::UrlOpener> opener = page::UrlOpener::with_default_pattern();
    if (!opener.ok()) fail_to_start("fatal: error while running the application: " + opener.error());
    builder.add_url_opener(std::move(opener.value()));

    std::optional<Result<shell::ApplicationContext>> context;
    const Result<Done> ran = stack_thread::run_with_stack(context_stack_bytes, [&context]() noexcept {
        try {
            context = build_application_context();
        } catch (const std::exception& error) {
            context = Result<shell::ApplicationContext>::failure(error.what());
        } catch (...) {
            context = Result<shell::ApplicationContext>::failure("unknown error");
        }
    });
    if (!ran.ok()) fail_to_start("fatal: unable to create thread with 8MiB stack: " + ran.error());
    if (!context || !context->ok())
        fail_to_start("error: creating the application context failed: " +
                      (context ? context->error() : std::string("no context")));

    const Result<Done> result = builder.run(std::move(context->value()));
    if (!result.ok()) fail_to_start("fatal: error while running the application: " + result.error());
    end_process(0);
}

}  // namespace kestrone::app
