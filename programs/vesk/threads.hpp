// The one way the tool runs work on threads. Every thread is asked for here,
// and two rules hold for all of them:
//  - a thread the system refuses is no failure: the tool asks for no further
//    thread in that call, and the work runs on the thread that asked;
//  - an exception thrown by work on any thread is kept, the first of them
//    only, and rethrown on the thread that waits for the work to end.
// Three shapes are built on them: OwnThread (a thread for one long job, as a
// pipeline stage needs), run_each_on_own_thread (a few long jobs at once) and
// parallel_for (many short pieces over a pool kept for the process).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::cli {

/// The number of threads for work that reads many files: the processor's
/// threads, at most 8.
unsigned worker_count();

/// The first exception thrown by work on any of several threads.
class FirstFailure {
public:
    /// Runs `work`; keeps what it throws, unless an earlier exception is kept.
    /// Whether it threw.
    bool run(const std::function<void()>& work) noexcept;

    bool failed() const;

    /// Rethrows the exception kept, if any, and forgets it.
    void rethrow_if_failed();

private:
    mutable std::mutex lock_;
    std::exception_ptr first_;
};

/// A thread of its own for one job, joined at the latest when it ends.
class OwnThread {
public:
    OwnThread() = default;
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;
    ~OwnThread() { join(); }

    /// Starts `work` on a new thread. False when the system refuses one: then
    /// nothing runs, and the caller does the work itself.
    bool start(std::function<void()> work);
    bool running() const { return thread_.joinable(); }
    /// Waits for the work to end; at once when none was started.
    void join();

private:
    std::thread thread_;
};

/// Calls job(i) once for every i below `count`, each on a thread of its own
/// but job(0), which runs on the calling thread; a job whose thread is refused
/// runs there too, after job(0). Returns when every job has ended, rethrowing
/// the first exception that any of them threw. For jobs that wait on each
/// other, which a pool of fewer threads than jobs could leave waiting forever.
void run_each_on_own_thread(std::size_t count, const std::function<void(std::size_t)>& job);

/// Calls task(i) once for every i below `count`, on up to `threads` threads that
/// take the indices in increasing order from a shared counter, and returns when
/// all calls have ended. The calling thread is one of them; the others come from
/// a pool that is started on first use and kept for the rest of the process, so
/// a run pays for each thread once. A call made while another is running (from
/// a task, say) runs on the calling thread alone. An exception thrown by a task
/// is rethrown here, after the other threads have stopped taking indices. A task
/// must not wait for work that only another task's end can let go.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

} // namespace vesk::cli
