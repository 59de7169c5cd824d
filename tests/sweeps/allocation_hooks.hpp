// The one body of the allocator hooks, which the LD_PRELOAD shim (over glibc's
// __libc_* entry points) and the --wrap hooks (over __real_*) both call: each
// allocation is counted and failed on the ledger's word, each block handed
// out is recorded where it was asked for, each block freed is struck off.
#pragma once

#include <cerrno>
#include <cstddef>

#include "allocation_ledger.hpp"

namespace vesk::sweep {

/// The allocator beneath the hooks.
struct RealAllocator {
    void* (*malloc)(std::size_t size);
    void* (*calloc)(std::size_t count, std::size_t size);
    void* (*realloc)(void* block, std::size_t size);
    void (*free)(void* block);
};

/// A failed allocation as the C library reports it: glibc's own callers check errno.
inline void* refused() noexcept {
    errno = ENOMEM;
    return nullptr;
}

inline void* counted_malloc(AllocationLedger& ledger, const RealAllocator& real, std::size_t size, void* caller) {
    if (ledger.next_fails()) return refused();
    void* block = real.malloc(size);
    ledger.allocated(block, caller);
    return block;
}

inline void* counted_calloc(AllocationLedger& ledger, const RealAllocator& real, std::size_t count, std::size_t size,
                            void* caller) {
    if (ledger.next_fails()) return refused();
    void* block = real.calloc(count, size);
    ledger.allocated(block, caller);
    return block;
}

/// The old block stays live until the real call has let it go: a realloc
/// that fails leaves it allocated, as the caller still holds it.
inline void* counted_realloc(AllocationLedger& ledger, const RealAllocator& real, void* block, std::size_t size,
                             void* caller) {
    if (ledger.next_fails()) return refused();
    void* moved = real.realloc(block, size);
    if (moved != nullptr || size == 0) {
        ledger.freed(block);
    }
    ledger.allocated(moved, caller);
    return moved;
}

inline void counted_free(AllocationLedger& ledger, const RealAllocator& real, void* block) {
    ledger.freed(block);
    real.free(block);
}

} // namespace vesk::sweep
