// The vector instruction sets that the filters' tests run each path of.
#pragma once

#include <vector>

#include "cpu_features.hpp"

namespace vesk::test {

/// SSE2 always, and AVX2 where this machine may run it.
inline std::vector<VectorIsa> available_isas() {
    std::vector<VectorIsa> isas = {VectorIsa::sse2};
    if (cpu_has_avx2()) isas.push_back(VectorIsa::avx2);
    return isas;
}

inline const char* isa_name(VectorIsa isa) { return isa == VectorIsa::avx2 ? "avx2" : "sse2"; }

} // namespace vesk::test
