// The bytes that the run's live batches may hold between them. Packing takes
// a batch's share before it allocates the batch; writing gives it back once
// the batch is written. One taker, so a wait always ends: the writer gives
// back without waiting on anything.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk::cli::roundtrip {

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}

    /// Takes `bytes`, waiting while they would pass the limit and more than
    /// `held` (what the caller holds itself) is taken. A share larger than the
    /// whole limit is had once nothing else is.
    void take(std::uint64_t bytes, std::uint64_t held = 0) {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [&] { return used_ + bytes <= limit_ || used_ <= held; });
        used_ += bytes;
        peak_ = used_ > peak_ ? used_ : peak_;
    }

    void give_back(std::uint64_t bytes) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

    std::uint64_t peak() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return peak_;
    }

private:
    const std::uint64_t limit_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;
    std::uint64_t peak_ = 0;
};

} // namespace vesk::cli::roundtrip
