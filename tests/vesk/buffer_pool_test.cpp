// BufferPool: the budget it holds the live batches to, the buffers it reuses,
// and a buffer that the system cannot give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "bounded.hpp"
#include "roundtrip/buffer_pool.hpp"

namespace vesk::cli::roundtrip {
namespace {

using namespace std::chrono_literals;
using testing::within;

constexpr std::uint64_t KiB = 1024;

TEST(BufferPool, ATakerPastTheBudgetWaitsUntilABufferIsGivenBack) {
    BufferPool pool(256 * KiB, 64 * KiB);
    Buffer held = pool.take(200 * KiB);
    ASSERT_NE(held.bytes, nullptr);
    EXPECT_GE(held.capacity, 200 * KiB);
    std::atomic<bool> given_back{false};
    Buffer second;
    within(60s, "a take waiting for room", [&] {
        std::thread giver([&] {
            std::this_thread::sleep_for(50ms);
            given_back = true;
            pool.give_back(std::move(held));
        });
        second = pool.take(100 * KiB);
        EXPECT_TRUE(given_back) << "the take passed the budget instead of waiting";
        giver.join();
    });
    EXPECT_GE(second.capacity, 100 * KiB);
}

TEST(BufferPool, AGivenBackBufferIsReusedAndTakeNowPassesTheBudget) {
    BufferPool pool(256 * KiB, 64 * KiB);
    Buffer first = pool.take(64 * KiB);
    const std::uint8_t* const pages = first.bytes.get();
    pool.give_back(std::move(first));
    Buffer again = pool.take(10 * KiB); // rounded up to the least size: the idle one fits
    EXPECT_EQ(again.bytes.get(), pages);
    Buffer beyond;
    within(60s, "take_now", [&] { beyond = pool.take_now(512 * KiB); });
    EXPECT_GE(beyond.capacity, 512 * KiB);
}

TEST(BufferPool, ABufferLargerThanTheBudgetIsHadOnceNothingElseIsInUse) {
    BufferPool pool(128 * KiB, 4 * KiB);
    Buffer large;
    within(60s, "a take larger than the budget", [&] { large = pool.take(1024 * KiB); });
    EXPECT_GE(large.capacity, 1024 * KiB);
}

TEST(BufferPool, ABufferThatCannotBeHadThrowsAndLeavesItsRoomFree) {
    BufferPool pool(256 * KiB, 4 * KiB);
    // More than any address space holds: the system has no such pages.
    EXPECT_THROW(pool.take_now(std::uint64_t{1} << 62), std::bad_alloc);
    EXPECT_THROW(pool.take(std::uint64_t{1} << 62), std::bad_alloc);
    Buffer whole;
    within(60s, "a take after a failed one", [&] { whole = pool.take(256 * KiB); });
    EXPECT_GE(whole.capacity, 256 * KiB) << "the failed take's room was not given back";
}

TEST(BufferPool, AFailedTakeWakesATakerWaitingForTheRoomItHadCounted) {
    BufferPool pool(256 * KiB, 4 * KiB);
    Buffer held = pool.take(128 * KiB);
    std::atomic<bool> waiter_done{false};
    within(60s, "a taker waiting behind a failed take", [&] {
        std::thread waiter([&] {
            Buffer buffer = pool.take(128 * KiB); // fits beside `held` once the huge take is gone
            waiter_done = buffer.capacity >= 128 * KiB;
        });
        // The huge take counts its room at once, then fails to map it; the
        // waiter, whether it came first or not, must end.
        EXPECT_THROW(pool.take_now(std::uint64_t{1} << 62), std::bad_alloc);
        waiter.join();
    });
    EXPECT_TRUE(waiter_done);
}

} // namespace
} // namespace vesk::cli::roundtrip
