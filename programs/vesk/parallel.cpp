/*
 * Runs indexed tasks on the calling thread and on helper threads started for the call, all drawing
 * indices from one atomic counter. The first exception caught stops further draws and is rethrown
 * once the helpers are joined.
 */
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::cli {

// hardware_concurrency may answer 0 when it cannot tell; the clamp makes that 1.
unsigned worker_count() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto work = [&] {
        for (std::size_t i; !stop && (i = next.fetch_add(1)) < count;) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) {
                    failure = std::current_exception();
                }
                stop = true;
            }
        }
    };
    // The caller works too, so 4 threads for 3 items start 2 helpers, and a count of 0 starts
    // none.
    const std::size_t extra = std::min<std::size_t>(threads, count) > 1 ? std::min<std::size_t>(threads, count) - 1 : 0;
    std::vector<std::thread> helpers;
    helpers.reserve(extra);
    for (std::size_t t = 0; t < extra; ++t) {
        helpers.emplace_back(work);
    }
    work();
    for (auto& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace vesk::cli
