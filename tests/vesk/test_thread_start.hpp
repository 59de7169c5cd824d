// The thread start that the tool's unit tests link in place of the tool's own
// (programs/vesk/thread_start.cpp): it can refuse threads, and it says how
// many threads the processor has.
#pragma once

#include <atomic>

namespace vesk::cli::testing {

/// How many more threads may start; below zero, any number.
extern std::atomic<int> threads_allowed;

/// What processor_threads() answers, and so what worker_count() is made of.
extern std::atomic<unsigned> processor_count;

/// Sets both for the length of a test, and puts them back after it.
class ThreadLimits {
public:
    ThreadLimits(int allowed, unsigned processors) {
        threads_allowed = allowed;
        processor_count = processors;
    }
    ThreadLimits(const ThreadLimits&) = delete;
    ThreadLimits& operator=(const ThreadLimits&) = delete;
    ~ThreadLimits() {
        threads_allowed = -1;
        processor_count = 4;
    }
};

} // namespace vesk::cli::testing
