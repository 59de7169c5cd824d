#include "threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <utility>

#include "thread_start.hpp"

namespace vesk::cli {

unsigned worker_count() { return std::clamp(processor_threads(), 1u, 8u); }

bool FirstFailure::run(const std::function<void()>& work) noexcept {
    try {
        work();
        return false;
    } catch (...) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!first_) {
            first_ = std::current_exception();
        }
        return true;
    }
}

bool FirstFailure::failed() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return first_ != nullptr;
}

void FirstFailure::rethrow_if_failed() {
    std::exception_ptr first;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        first = std::exchange(first_, nullptr);
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

bool OwnThread::start(std::function<void()> work) {
    return !thread_.joinable() && start_thread(thread_, std::move(work));
}

void OwnThread::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void run_each_on_own_thread(std::size_t count, const std::function<void(std::size_t)>& job) {
    FirstFailure failure;
    std::size_t started = 1;
    {
        std::deque<OwnThread> threads; // joined as it ends, before the failure is looked at
        for (; started < count; ++started) {
            if (!threads.emplace_back().start([&, started] { failure.run([&] { job(started); }); })) {
                break; // the rest on this thread, after its own
            }
        }
        if (count > 0) {
            failure.run([&] { job(0); });
        }
        for (std::size_t i = started; i < count; ++i) {
            failure.run([&] { job(i); });
        }
    }
    failure.rethrow_if_failed();
}

namespace {

/// Helper threads that wait for the next job, joined when the process ends.
class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    /// Runs `job` on the calling thread and on up to `helpers` pool threads,
    /// each of which calls it once. Starts what threads are missing first.
    void run(const std::function<void()>& job, unsigned helpers);

    /// Set while a run is on: a second caller, or a task of the run, runs its
    /// job alone.
    std::atomic<bool> busy{false};

private:
    void start_up_to(unsigned helpers);
    void serve(std::uint64_t seen);

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<OwnThread> threads_;
    bool refused_ = false;           // the system refused a thread once: ask no more
    bool quitting_ = false;
    std::uint64_t generation_ = 0;   // counts the jobs handed out
    const std::function<void()>* job_ = nullptr;
    unsigned wanted_ = 0;            // helpers that may still join the current job
    unsigned running_ = 0;           // helpers inside it now
};

Pool::~Pool() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        quitting_ = true;
    }
    wake_.notify_all();
    threads_.clear(); // each joins as it goes
}

void Pool::start_up_to(unsigned helpers) {
    while (threads_.size() < helpers && !refused_) {
        if (!threads_.emplace_back().start([this, seen = generation_] { serve(seen); })) {
            threads_.pop_back();
            refused_ = true;
        }
    }
}

void Pool::serve(std::uint64_t seen) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return quitting_ || (generation_ != seen && wanted_ > 0); });
        if (quitting_) {
            return;
        }
        seen = generation_;
        --wanted_;
        ++running_;
        const std::function<void()>* job = job_;
        hold.unlock();
        (*job)();
        hold.lock();
        if (--running_ == 0) {
            idle_.notify_all();
        }
    }
}

void Pool::run(const std::function<void()>& job, unsigned helpers) {
    start_up_to(helpers);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        job_ = &job;
        wanted_ = std::min<unsigned>(helpers, static_cast<unsigned>(threads_.size()));
        ++generation_;
    }
    wake_.notify_all();
    job();
    std::unique_lock<std::mutex> hold(lock_);
    wanted_ = 0; // a helper that has not woken yet stays out
    idle_.wait(hold, [&] { return running_ == 0; });
    job_ = nullptr;
}

Pool& pool() {
    static Pool threads;
    return threads;
}

} // namespace

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    FirstFailure failure;
    const std::function<void()> work = [&] {
        for (std::size_t i; !stop && (i = next.fetch_add(1)) < count;) {
            if (failure.run([&] { task(i); })) {
                stop = true;
            }
        }
    };
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), count) - (count > 0));
    Pool& shared = pool();
    bool idle = false;
    if (helpers == 0 || !shared.busy.compare_exchange_strong(idle, true)) {
        work();
    } else {
        struct Release {
            std::atomic<bool>& busy;
            ~Release() { busy = false; }
        } release{shared.busy};
        shared.run(work, helpers);
    }
    failure.rethrow_if_failed();
}

} // namespace vesk::cli
