/*
 * Runs one piece of work on a pthread created with a chosen stack size and joins it before
 * returning. ThreadAttributes owns the attribute object and destroys it on every return path. The
 * work reaches run_work as a pointer to the caller's own std::function, so the join must finish
 * before this frame ends.
 */
#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "stack_thread/stack_thread.h"

namespace kestrone::stack_thread {
namespace {

void* run_work(void* work) noexcept {
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

class ThreadAttributes {
public:
    ThreadAttributes() { initialised_ = pthread_attr_init(&attributes_) == 0; }
    ~ThreadAttributes() {
        if (initialised_) pthread_attr_destroy(&attributes_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    bool initialised() const { return initialised_; }
    pthread_attr_t* get() { return &attributes_; }

private:
    pthread_attr_t attributes_{};
    bool initialised_ = false;
};

Result<Done> failure(int error) { return Result<Done>::failure(std::strerror(error)); }

}  // namespace

Result<Done> run_with_stack(std::size_t stack_bytes, std::function<void()> work) {
    ThreadAttributes attributes;
    // An attribute object that cannot be set up is reported as ENOMEM.
    if (!attributes.initialised()) return failure(ENOMEM);
    // A size the system rejects, such as one below PTHREAD_STACK_MIN, returns its error text
    // without starting a thread.
    if (const int error = pthread_attr_setstacksize(attributes.get(), stack_bytes)) return failure(error);
    pthread_t thread{};
    if (const int error = pthread_create(&thread, attributes.get(), run_work, &work)) return failure(error);
    // A thread that cannot be joined runs on with a pointer into this frame;
    // nothing safe is left to do.
    if (pthread_join(thread, nullptr) != 0) std::terminate();
    return Result<Done>::success({});
}

}  // namespace kestrone::stack_thread
