// The thread's user-mode cycle counter, for benchmarks that print cycles per
// unit of work beside their times.
#pragma once

#include <cstdint>

namespace vesk::test {

/// Opened on the calling thread; reads nothing where the system gives no
/// counter (outside Linux, or where perf events are not allowed).
class CycleCounter {
public:
    CycleCounter();
    ~CycleCounter();
    CycleCounter(const CycleCounter&) = delete;
    CycleCounter& operator=(const CycleCounter&) = delete;

    bool readable() const { return fd_ >= 0; }
    /// The cycles counted so far; 0 when the counter cannot be read.
    std::uint64_t now() const;

private:
    int fd_ = -1;
};

} // namespace vesk::test
