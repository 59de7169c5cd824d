// An interrupted run cleans up after itself: SIGINT, SIGTERM and SIGHUP are
// held back from every thread and taken by one of their own, which stops new
// staging, waits for the stagings in flight, removes the run's staged
// temporaries and leaves what is written, says so in one line, and ends the
// process by the same signal. DEST stays private (0700): it is partial and
// may hold private files. Nothing of this on Windows, which has no such signals.
#pragma once

#include <atomic>
#include <mutex>

#include "paths.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {

class InterruptWatch {
public:
    /// Holds the interrupts back and starts the thread that waits for them:
    /// made before any other thread of the run is started.
    InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    /// Stops waiting; an interrupt that comes later waits, held back, for the
    /// process to end, which the run is about to do.
    ~InterruptWatch();

    /// DEST, as the message of an interrupted run names it.
    void name_destination(const NativePath& destination);

private:
    void watch();

    std::atomic<bool> done_{false};
    std::mutex lock_;
    NativePath destination_;
    OwnThread thread_;
};

} // namespace vesk::cli::roundtrip
