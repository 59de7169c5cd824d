// The first call of the process comes from many threads at once: every one of
// them must see complete tables.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crc32.hpp"
#include "vesk_native.h"

TEST(Crc32FirstCall, ThreadsRacingOnTheFirstCallAllGetTheRightValue) {
    ASSERT_EQ(vesk::crc_tables_ready.load(), 0u) << "the tables must not be built before this test";
    const char digits[] = "123456789";
    constexpr int thread_count = 16;
    std::atomic<int> waiting{thread_count};
    std::vector<std::uint32_t> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            results[static_cast<std::size_t>(t)] =
                fast_crc32(reinterpret_cast<const std::uint8_t*>(digits), 9, 0);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::uint32_t result : results) {
        EXPECT_EQ(result, 0xCBF43926u);
    }
}
