// One stage of the pipeline: items handed to it are worked on, in the order
// given, on a thread of its own. When no thread can be started the work is
// done on the giver's thread as each item is given, which is the same order.
// An exception thrown by the work (memory exhausted, say) does not end the
// stage: the next items are still worked on, so that what each gives back is
// given back, and finish() rethrows the first on the giver's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk::cli::roundtrip {

template <typename Item>
class Stage {
public:
    explicit Stage(std::function<void(Item&)> work) : work_(std::move(work)) {
        try {
            thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
            // No thread: give() works inline.
        }
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    ~Stage() { stop(); }

    void give(Item item) {
        if (!thread_.joinable()) {
            // Several givers may work inline at once: one at a time, as the thread would.
            const std::lock_guard<std::mutex> hold(inline_);
            work_(item);
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    /// Waits until every item given has been worked on; rethrows what the
    /// work threw.
    void finish() {
        stop();
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }

private:
    void stop() {
        if (!thread_.joinable()) {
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
            try {
                work_(*item);
            } catch (...) {
                if (!failure_) {
                    failure_ = std::current_exception();
                }
            }
        }
    }

    std::function<void(Item&)> work_;
    std::mutex lock_;
    std::mutex inline_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    std::exception_ptr failure_; // the stage thread's alone until it is joined
    std::thread thread_;
};

} // namespace vesk::cli::roundtrip
