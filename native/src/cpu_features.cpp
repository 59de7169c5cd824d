#include "cpu_features.hpp"

#if !defined(__x86_64__) && !defined(_M_X64)
#error "the filters' vector code is written for x86-64"
#endif

namespace vesk {

// The compiler's runtime runs cpuid and xgetbv once, from a constructor, so the
// answer already accounts for an operating system that does not save the YMM
// state. The init call returns at once when that constructor has run.
bool cpu_has_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

} // namespace vesk
