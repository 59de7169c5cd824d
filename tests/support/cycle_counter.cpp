// Linux: a perf event of the CPU's cycles in user mode, for this thread.
#include "support/cycle_counter.hpp"

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vesk::test {

CycleCounter::CycleCounter() {
#if defined(__linux__)
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_CPU_CYCLES;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    // Pid 0 with CPU -1 counts the calling thread on whichever CPU it runs. A refused call returns
    // -1, which the other methods take to mean that there is no counter.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
#endif
}

CycleCounter::~CycleCounter() {
#if defined(__linux__)
    if (fd_ >= 0) {
        close(fd_);
    }
#endif
}

std::uint64_t CycleCounter::now() const {
    std::uint64_t count = 0;
#if defined(__linux__)
    // A short read fails too: the caller gets a whole 8-byte count or 0.
    if (fd_ < 0 || read(fd_, &count, sizeof count) != sizeof count) {
        return 0;
    }
#endif
    return count;
}

} // namespace vesk::test
