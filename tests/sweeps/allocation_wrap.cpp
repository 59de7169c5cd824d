// The hooks under AddressSanitizer, whose runtime must come first among the
// preloaded libraries and so leaves no room for a shim: the sweep links the
// work library with --wrap=malloc,calloc,realloc,free, so that every call the
// library's own code makes lands here and then in the sanitizer's allocator.
// The library calls no operator new. Allocations inside the C library are the
// sanitizer's to check.
#include <cstddef>

#include "allocation_hooks.hpp"

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace {
vesk::sweep::AllocationLedger ledger;
constexpr vesk::sweep::RealAllocator real{__real_malloc, __real_calloc, __real_realloc, __real_free};
} // namespace

extern "C" {

vesk::sweep::AllocationLedger* vesk_allocation_ledger() { return &ledger; }

void* __wrap_malloc(std::size_t size) {
    return vesk::sweep::counted_malloc(ledger, real, size, __builtin_return_address(0));
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
    return vesk::sweep::counted_calloc(ledger, real, count, size, __builtin_return_address(0));
}

void* __wrap_realloc(void* block, std::size_t size) {
    return vesk::sweep::counted_realloc(ledger, real, block, size, __builtin_return_address(0));
}

void __wrap_free(void* block) { vesk::sweep::counted_free(ledger, real, block); }

} // extern "C"
