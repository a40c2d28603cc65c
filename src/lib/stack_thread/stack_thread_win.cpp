#include <exception>

#include "common/win32.h"
#include "stack_thread/stack_thread.h"

namespace kestrone::stack_thread {
namespace {

DWORD WINAPI run_work(void* work) noexcept {
    (*static_cast<std::function<void()>*>(work))();
    return 0;
}

}  // namespace

Result<Done> run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    // The size is the stack's reserve, as the executable's own is; without
    // the flag Windows would take it as the first commit and round the
    // reserve up to a megabyte boundary of its choosing.
    win32::UniqueHandle thread(
        ::CreateThread(nullptr, stack_bytes, &run_work, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread.valid()) return Result<Done>::failure(win32::error_message(::GetLastError()));
    // A thread that cannot be waited for runs on with a pointer into this
    // frame; nothing safe is left to do.
    if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) std::terminate();
    return Result<Done>::success({});
}

}  // namespace kestrone::stack_thread
