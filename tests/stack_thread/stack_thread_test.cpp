/*
 * Tests run_with_stack on a POSIX system. The work must run on a thread other than the caller's,
 * and that thread must report exactly the stack size asked for. Six MiB of nested frames must fit
 * in an eight MiB stack. A one-byte stack must be refused with a non-empty reason, and the work
 * must never run.
 */
#include "stack_thread/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <thread>

namespace kestrone::stack_thread {
namespace {

constexpr std::size_t eight_mib = 8 * 1024 * 1024;

// Reads the calling thread's stack size through pthread_getattr_np. It returns 0 when that call
// fails, which the exact-size test then reports as a mismatch.
std::size_t own_stack_size() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

// Uses most of a stack frame by frame, so that a small stack would fault.
[[gnu::noinline]] std::size_t use_stack(std::size_t bytes) {
    // Each frame holds 64 KiB and writes every byte of it, so all its pages are touched. Six MiB
    // therefore takes 6 * 1024 * 1024 / 65536 = 96 nested calls.
    volatile char block[64 * 1024];
    std::memset(const_cast<char*>(block), 1, sizeof block);
    if (bytes <= sizeof block) return block[0];
    return block[1] + use_stack(bytes - sizeof block);
}

TEST(StackThread, WorkRunsOnAnotherThreadWithExactlyTheStackAsked) {
    std::size_t stack = 0;
    std::thread::id worker;
    const Result<Done> ran = run_with_stack(eight_mib, [&] {
        stack = own_stack_size();
        worker = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(stack, eight_mib);
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(StackThread, SixMebibytesOfFramesFit) {
    std::size_t sum = 0;
    ASSERT_TRUE(run_with_stack(eight_mib, [&] { sum = use_stack(6 * 1024 * 1024); }).ok());
    EXPECT_GT(sum, 0u);
}

TEST(StackThread, AStackTheSystemRefusesIsAFailureWithItsReason) {
    bool ran = false;
    // One byte is below the POSIX stack minimum, so the call must fail before the lambda can set
    // ran.
    const Result<Done> result = run_with_stack(1, [&] { ran = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrone::stack_thread
