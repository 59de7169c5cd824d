// The delta filter: each byte becomes its difference, modulo 256, from the byte
// `distance` places earlier; the first `distance` bytes stay as they are.
// Encoding works from the end and decoding from the front, so each needs no
// second buffer. Decoding is a running sum along every residue class modulo
// `distance`; the vector code keeps the carried sums in registers.
#pragma once

#include <cstdint>

#include "cpu_features.hpp"

namespace vesk {

/// In place; nothing is read when distance is 0 or length <= distance.
void delta_encode(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept;
void delta_decode(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept;

} // namespace vesk
