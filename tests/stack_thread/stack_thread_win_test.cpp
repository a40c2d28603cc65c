/*
 * Windows counterpart of the stack tests. run_with_stack must give its worker a stack reserve of
 * exactly the size asked, on a thread other than the caller's. That stack must hold six MiB of
 * nested frames. An impossible reserve must come back as a failure whose text contains "os error",
 * without running the work.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <thread>

#include "stack_thread/stack_thread.h"

namespace kestrone::stack_thread {
namespace {

constexpr std::size_t eight_mib = 8 * 1024 * 1024;

// The reserve is the whole span between the two limits that GetCurrentThreadStackLimits reports
// for the calling thread, not just the part committed so far.
std::size_t own_stack_reserve() {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}

[[gnu::noinline]] std::size_t use_stack(std::size_t bytes) {
    // Each frame holds 64 KiB and writes all of it, so 6 MiB takes 96 nested calls.
    volatile char block[64 * 1024];
    std::memset(const_cast<char*>(block), 1, sizeof block);
    if (bytes <= sizeof block) return block[0];
    return block[1] + use_stack(bytes - sizeof block);
}

TEST(StackThread, WorkRunsOnAnotherThreadWithExactlyTheReserveAsked) {
    std::size_t stack = 0;
    std::thread::id worker;
    const Result<Done> ran = run_with_stack(eight_mib, [&] {
        stack = own_stack_reserve();
        worker = std::this_thread::get_id();
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(stack, eight_mib);
    EXPECT_NE(worker, std::this_thread::get_id());
    // The main thread keeps the 1 MiB that the program asks for, not 8.
    EXPECT_LT(own_stack_reserve(), eight_mib);
}

TEST(StackThread, SixMebibytesOfFramesFit) {
    std::size_t sum = 0;
    ASSERT_TRUE(run_with_stack(eight_mib, [&] { sum = use_stack(6 * 1024 * 1024); }).ok());
    EXPECT_GT(sum, 0u);
}

TEST(StackThread, AStackTheSystemRefusesIsAFailureWithItsReason) {
    bool ran = false;
    // 1 << 46 bytes is 64 TiB. The test expects the system to refuse that reserve and the error
    // text to carry the OS error code.
    const Result<Done> result = run_with_stack(std::size_t{1} << 46, [&] { ran = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrone::stack_thread
