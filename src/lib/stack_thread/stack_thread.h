#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

// A one-shot thread with a stack of a size we choose, which std::thread cannot
// give: the calling thread waits until the work is done.
namespace kestrone::stack_thread {

// Runs `work` on a new thread whose stack is exactly `stack_bytes` and waits
// for it to end. Fails, without running the work, with the system's reason
// when no such thread can be started. An exception that leaves `work` ends the
// process, as it would on any thread; catch inside it.
Result<Done> run_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace kestrone::stack_thread
