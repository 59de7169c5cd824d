// How the thread tool (threads.hpp) asks the system for a thread and for the
// processor's thread count: the one place that constructs a std::thread. The
// tool links thread_start.cpp; the tool's unit tests link a file of their own
// in its place, which can refuse threads and set the count.
#pragma once

#include <functional>
#include <thread>

namespace vesk::cli {

/// Starts `work` on `thread`; false, with nothing started, when the system
/// refuses a thread (out of threads, address space or memory).
bool start_thread(std::thread& thread, std::function<void()> work) noexcept;

/// The threads the processor runs at once, 0 when it cannot tell.
unsigned processor_threads() noexcept;

} // namespace vesk::cli
