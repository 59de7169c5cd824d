// One stage of the pipeline: items handed to it are worked on, in the order
// given, on a thread of its own (threads.hpp), never one of the shared pool's:
// a stage's work may wait for what only another stage can give back (a
// packing thread waits in BufferPool::take for a writer), so a pool with
// fewer threads than stages could leave them all waiting. When no thread can
// be had, the work is done on the giver's thread as each item is given, which
// is the same order. An exception thrown by the work (memory exhausted, say)
// does not end the stage, on its thread or inline: the next items are still
// worked on, so that what each gives back is given back, and finish()
// rethrows the first on the giver's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "threads.hpp"

namespace vesk::cli::roundtrip {

template <typename Item>
class Stage {
public:
    explicit Stage(std::function<void(Item&)> work) : work_(std::move(work)) {
        thread_.start([this] { serve(); }); // refused: give() works inline
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() { stop(); }

    void give(Item item) {
        if (!thread_.running()) {
            // Several givers may work inline at once: one at a time, as the thread would.
            const std::lock_guard<std::mutex> hold(inline_);
            failure_.run([&] { work_(item); });
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    /// Waits until every item given has been worked on; rethrows the first
    /// exception the work threw.
    void finish() {
        stop();
        failure_.rethrow_if_failed();
    }

private:
    void stop() {
        if (!thread_.running()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void serve() {
        for (;;) {
            std::optional<Item> item;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return closed_ || !items_.empty(); });
                if (items_.empty()) {
                    return;
                }
                item.emplace(std::move(items_.front()));
                items_.pop_front();
            }
            failure_.run([&] { work_(*item); });
        }
    }

    std::function<void(Item&)> work_;
    std::mutex lock_;
    std::mutex inline_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    FirstFailure failure_;
    OwnThread thread_; // last: started once all the rest is in place, joined first
};

} // namespace vesk::cli::roundtrip
