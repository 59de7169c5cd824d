// The allocation-failure sweep's ledger: the one piece of state that the
// allocator hooks (an LD_PRELOAD shim in the plain build, --wrap under
// AddressSanitizer) share with the sweep. It may be entered from inside
// malloc on any thread, so it allocates nothing and takes only a spin lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace vesk::sweep {

/// Blocks handed out while armed and not yet freed, with where each was asked for.
struct LiveBlock {
    void* block;
    void* caller;
};

class AllocationLedger {
public:
    static constexpr std::size_t capacity = 1024;

    /// From now on counts allocations; the one numbered `fail_at` (from 0)
    /// fails, or none when fail_at is negative.
    void arm(long fail_at) noexcept {
        seen_.store(0);
        fail_at_.store(fail_at);
        armed_.store(true);
    }
    void disarm() noexcept { armed_.store(false); }
    long seen() const noexcept { return seen_.load(); }

    /// Asked by a hook before it allocates: true when this allocation must fail.
    bool next_fails() noexcept {
        if (!armed_.load(std::memory_order_relaxed)) return false;
        return seen_.fetch_add(1) == fail_at_.load();
    }

    /// A block that an armed allocation handed out.
    void allocated(void* block, void* caller) noexcept {
        if (block == nullptr || !armed_.load(std::memory_order_relaxed)) return;
        Lock lock(busy_);
        if (count_ == capacity) {
            overflowed_ = true;
            return;
        }
        live_[count_++] = {block, caller};
    }

    /// Any free, armed or not: a block counted while armed is no longer live.
    void freed(void* block) noexcept {
        if (block == nullptr) return;
        Lock lock(busy_);
        for (std::size_t i = 0; i < count_; ++i) {
            if (live_[i].block == block) {
                live_[i] = live_[--count_];
                return;
            }
        }
    }

    /// Copies the live blocks out (at most `room`); returns how many are live.
    std::size_t live(LiveBlock* out, std::size_t room) noexcept {
        Lock lock(busy_);
        for (std::size_t i = 0; i < count_ && i < room; ++i) out[i] = live_[i];
        return count_;
    }
    bool overflowed() const noexcept { return overflowed_; }

private:
    class Lock {
    public:
        explicit Lock(std::atomic_flag& flag) noexcept : flag_(flag) {
            while (flag_.test_and_set(std::memory_order_acquire)) {
            }
        }
        ~Lock() { flag_.clear(std::memory_order_release); }

    private:
        std::atomic_flag& flag_;
    };

    std::atomic<bool> armed_{false};
    std::atomic<long> fail_at_{-1};
    std::atomic<long> seen_{0};
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    LiveBlock live_[capacity] = {};
    std::size_t count_ = 0;
    bool overflowed_ = false;
};

} // namespace vesk::sweep

/// The ledger of this process; defined by whichever hook is linked or preloaded.
extern "C" vesk::sweep::AllocationLedger* vesk_allocation_ledger();
