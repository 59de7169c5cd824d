// The run-time choice of vector code, against the processor's own answer.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "cpu_features.hpp"

namespace {

/// AVX2 as the processor manual defines its use: the CPUID bit, and the
/// operating system saving the SSE and AVX register state (XCR0 bits 1 and 2).
bool avx2_by_cpuid() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) {
        return false;
    }
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6u) != 6u) {
        return false;
    }
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

TEST(CpuFeatures, Avx2IsChosenExactlyWhenTheProcessorAndSystemSupportIt) {
    EXPECT_EQ(vesk::cpu_has_avx2(), avx2_by_cpuid());
    EXPECT_EQ(vesk::best_vector_isa(), avx2_by_cpuid() ? vesk::VectorIsa::avx2 : vesk::VectorIsa::sse2);
    std::printf("AVX2 %s\n", vesk::cpu_has_avx2() ? "available: both vector paths are tested" : "not available");
}

} // namespace
