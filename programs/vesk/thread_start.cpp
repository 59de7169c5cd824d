#include "thread_start.hpp"

#include <utility>

namespace vesk::cli {

bool start_thread(std::thread& thread, std::function<void()> work) noexcept {
    try {
        thread = std::thread(std::move(work));
        return true;
    } catch (...) { // std::system_error, or std::bad_alloc for the thread's state
        return false;
    }
}

unsigned processor_threads() noexcept { return std::thread::hardware_concurrency(); }

} // namespace vesk::cli
