// The hooks under AddressSanitizer, whose runtime must come first among the
// preloaded libraries and so leaves no room for a shim: the sweep links the
// work library with --wrap=malloc,calloc,realloc,free, so that every call the
// library's own code makes lands here and then in the sanitizer's allocator.
// The library calls no operator new. Allocations inside the C library are the
// sanitizer's to check.
#include <cerrno>
#include <cstddef>

#include "allocation_ledger.hpp"

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace {
vesk::sweep::AllocationLedger ledger;

/// A failed allocation as the C library reports it: glibc's own callers check errno.
void* refused() {
    errno = ENOMEM;
    return nullptr;
}
} // namespace

extern "C" {

vesk::sweep::AllocationLedger* vesk_allocation_ledger() { return &ledger; }

void* __wrap_malloc(std::size_t size) {
    if (ledger.next_fails()) return refused();
    void* block = __real_malloc(size);
    ledger.allocated(block, __builtin_return_address(0));
    return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    if (ledger.next_fails()) return refused();
    void* block = __real_calloc(count, size);
    ledger.allocated(block, __builtin_return_address(0));
    return block;
}

void* __wrap_realloc(void* block, std::size_t size) {
    if (ledger.next_fails()) return refused();
    ledger.freed(block);
    void* moved = __real_realloc(block, size);
    ledger.allocated(moved, __builtin_return_address(0));
    return moved;
}

void __wrap_free(void* block) {
    ledger.freed(block);
    __real_free(block);
}

} // extern "C"
