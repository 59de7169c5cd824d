// native_pe_bcj on arbitrary bytes: what one direction converts the other gives
// back, a result of 0 changes nothing, and no byte outside the buffer is touched.
// The seeds in corpus/vesk_fuzz_pe_bcj/ are small images made with the tests'
// PE builder: plain ones, and ones whose conversion would overlap the headers
// or sections.
#include <cstdio>
#include <cstdlib>

#include "pe_bcj_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const char* violation = vesk::fuzz::pe_bcj_property_violation(data, size)) {
        std::fprintf(stderr, "native_pe_bcj: %s\n", violation);
        std::abort();
    }
    return 0;
}
