// LD_PRELOAD shim for the plain build: malloc, calloc and realloc (and with
// them libstdc++'s operator new, which calls malloc) counted and failed on
// the ledger's word, on every thread of the process. glibc's __libc_* entry
// points do the real work, so the shim needs no dlsym, which itself allocates.
#include <cstddef>

#include "allocation_hooks.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
vesk::sweep::AllocationLedger ledger;
constexpr vesk::sweep::RealAllocator real{__libc_malloc, __libc_calloc, __libc_realloc, __libc_free};
} // namespace

extern "C" {

__attribute__((visibility("default"))) vesk::sweep::AllocationLedger* vesk_allocation_ledger() { return &ledger; }

// For callers that cannot reach the ledger's members, such as Python's ctypes.
__attribute__((visibility("default"))) void vesk_allocation_arm(long fail_at) { ledger.arm(fail_at); }
__attribute__((visibility("default"))) long vesk_allocation_disarm() {
    ledger.disarm();
    return ledger.seen();
}

__attribute__((visibility("default"))) void* malloc(std::size_t size) {
    return vesk::sweep::counted_malloc(ledger, real, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void* calloc(std::size_t count, std::size_t size) {
    return vesk::sweep::counted_calloc(ledger, real, count, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void* realloc(void* block, std::size_t size) {
    return vesk::sweep::counted_realloc(ledger, real, block, size, __builtin_return_address(0));
}

__attribute__((visibility("default"))) void free(void* block) { vesk::sweep::counted_free(ledger, real, block); }

} // extern "C"
