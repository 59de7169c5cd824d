// A wait with an end for the tool's thread tests: work that would hang fails
// the test instead, naming what did not end.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vesk::cli::testing {

/// Runs `work` on a thread of the test's own; when it has not ended within
/// `limit`, the process ends with a message (a stuck thread cannot be
/// stopped, and a test must fail, never hang).
inline void within(std::chrono::seconds limit, const char* what, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread runner([done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
    ended.get(); // rethrows what the work threw
}

} // namespace vesk::cli::testing
