// What the PE filter's fuzz target checks on every input; a header of its own
// so that the test suites replay the saved corpus with it on every target.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "support/filter_reference.hpp"
#include "vesk_native.h"

namespace vesk::fuzz {

/// Null when the property holds, else what failed. Each direction runs on a copy
/// in a heap block of exactly `size` bytes, so AddressSanitizer sees any byte
/// touched outside. A result of 0 leaves every byte as it was. A result of 1
/// gives the bytes that the plain section walk gives, and the other direction
/// then also returns 1 and gives the input back.
inline const char* pe_bcj_property_violation(const std::uint8_t* input, std::size_t size) {
    struct Block {
        std::uint8_t* bytes;
        explicit Block(std::size_t n) : bytes(static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n))) {}
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() { std::free(bytes); }
    };
    Block filtered(size);
    Block walked(size);
    if (filtered.bytes == nullptr || walked.bytes == nullptr) {
        return nullptr;
    }
    for (const int encode : {1, 0}) {
        if (size != 0) std::memcpy(filtered.bytes, input, size);
        const int result = native_pe_bcj(filtered.bytes, size, encode);
        const bool unchanged = size == 0 || std::memcmp(filtered.bytes, input, size) == 0;
        if (result == 0) {
            if (!unchanged) return "result 0, yet bytes changed";
            continue;
        }
        if (result != 1) return "result neither 0 nor 1";
        if (size != 0) std::memcpy(walked.bytes, input, size);
        vesk::test::reference_pe_walk(walked.bytes, size, encode != 0);
        if (std::memcmp(filtered.bytes, walked.bytes, size) != 0) return "converted other bytes than the plain walk";
        if (native_pe_bcj(filtered.bytes, size, encode == 0 ? 1 : 0) != 1) {
            return "the other direction refused what this one converted";
        }
        if (std::memcmp(filtered.bytes, input, size) != 0) return "the other direction did not give the input back";
    }
    return nullptr;
}

} // namespace vesk::fuzz
