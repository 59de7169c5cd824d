/*
 * Counts thread starts against a shared allowance unless it is negative, and turns both a spent
 * allowance and a failed start into false.
 */
#include "test_thread_start.hpp"

#include <functional>
#include <thread>
#include <utility>

#include "thread_start.hpp"

namespace vesk::cli {

std::atomic<int> testing::threads_allowed{-1};
std::atomic<unsigned> testing::processor_count{4};

bool start_thread(std::thread& thread, std::function<void()> work) noexcept {
    for (int allowed = testing::threads_allowed; allowed >= 0;) {
        if (allowed == 0) {
            return false;
        }
        // A failed exchange reloads allowed, so of two callers racing for a count of 1, the loser
        // sees 0 and is refused.
        if (testing::threads_allowed.compare_exchange_weak(allowed, allowed - 1)) {
            break;
        }
    }
    try {
        thread = std::thread(std::move(work));
        return true;
    } catch (...) {
        return false;
    }
}

unsigned processor_threads() noexcept { return testing::processor_count; }

} // namespace vesk::cli
