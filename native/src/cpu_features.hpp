// Which vector instructions the filters may use on this machine.
//
// SSE2 is part of x86-64, so it needs no test. Anything wider is chosen at run
// time, so that one build runs on every x86-64 processor.
#pragma once

namespace vesk {

enum class VectorIsa {
    sse2, // every x86-64 processor
    avx2, // processor and operating system both support 256-bit integer vectors
};

/// Whether AVX2 code may run here: the processor has it and the operating
/// system saves the 256-bit registers. Cheap: it reads what the C runtime's
/// start-up found.
bool cpu_has_avx2() noexcept;

/// The widest instruction set available, which the exported filters use.
inline VectorIsa best_vector_isa() noexcept { return cpu_has_avx2() ? VectorIsa::avx2 : VectorIsa::sse2; }

} // namespace vesk
