// The buffers of the run's live batches, within one byte budget. Packing takes
// a batch's buffer before it reads the batch; writing gives it back once the
// batch is written, and it waits, idle, for the next batch, so that batch
// after batch reuses pages already mapped instead of faulting in fresh ones.
// A taker holds nothing while it waits, and the writer gives back without
// waiting, so every wait ends.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "os/process.hpp"

namespace vesk::cli::roundtrip {

/// Pages of the system's, given back to it when the buffer ends.
struct Pages {
    std::size_t size = 0;
    void operator()(std::uint8_t* pages) const { unmap_pages(pages, size); }
};

struct Buffer {
    std::unique_ptr<std::uint8_t[], Pages> bytes;
    std::uint64_t capacity = 0;
};

class BufferPool {
public:
    /// `limit` bytes at most between the buffers in use and those idle; each
    /// buffer made at least `least` bytes, so that one fits many batches.
    BufferPool(std::uint64_t limit, std::uint64_t least) : limit_(limit), least_(least) {}

    /// A buffer of at least `size` bytes. Waits while it would pass the limit
    /// and anything is in use; a buffer larger than the whole limit is had
    /// once nothing else is in use.
    Buffer take(std::uint64_t size) { return take(size, false); }

    /// The same without waiting, past the limit if need be: for a caller that
    /// holds a buffer already.
    Buffer take_now(std::uint64_t size) { return take(size, true); }

    void give_back(Buffer&& buffer) {
        if (buffer.bytes == nullptr) {
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            used_ -= buffer.capacity;
            idle_bytes_ += buffer.capacity;
            idle_.push_back(std::move(buffer));
        }
        freed_.notify_all();
    }

private:
    Buffer take(std::uint64_t size, bool now) {
        size = std::max({size, least_, std::uint64_t{1}});
        std::unique_lock<std::mutex> hold(lock_);
        const auto fits = [&](const Buffer& idle) { return idle.capacity >= size; };
        freed_.wait(hold, [&] {
            const auto reuse = std::find_if(idle_.begin(), idle_.end(), fits);
            const std::uint64_t adds = reuse != idle_.end() ? reuse->capacity : size;
            return now || used_ + adds <= limit_ || used_ == 0;
        });
        auto best = idle_.end();
        for (auto idle = idle_.begin(); idle != idle_.end(); ++idle) {
            if (fits(*idle) && (best == idle_.end() || idle->capacity < best->capacity)) {
                best = idle;
            }
        }
        Buffer buffer;
        if (best != idle_.end()) {
            buffer = std::move(*best);
            idle_.erase(best);
            idle_bytes_ -= buffer.capacity;
            used_ += buffer.capacity;
            return buffer;
        }
        // Room first: the idle buffers are all too small.
        while (!idle_.empty() && used_ + idle_bytes_ + size > limit_) {
            idle_bytes_ -= idle_.back().capacity;
            idle_.pop_back();
        }
        used_ += size; // counted before the lock is let go, so that no other taker passes the limit
        hold.unlock();
        std::uint8_t* const pages = size <= SIZE_MAX ? map_pages(static_cast<std::size_t>(size)) : nullptr;
        if (pages == nullptr) {
            hold.lock();
            used_ -= size;
            freed_.notify_all(); // the room counted for it is free again for a taker waiting
            throw std::bad_alloc();
        }
        buffer.bytes = std::unique_ptr<std::uint8_t[], Pages>(pages, Pages{static_cast<std::size_t>(size)});
        buffer.capacity = size;
        return buffer;
    }

    const std::uint64_t limit_;
    const std::uint64_t least_;
    std::mutex lock_;
    std::condition_variable freed_;
    std::vector<Buffer> idle_;
    std::uint64_t used_ = 0, idle_bytes_ = 0;
};

} // namespace vesk::cli::roundtrip
