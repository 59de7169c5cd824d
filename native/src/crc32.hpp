// CRC-32 engine: the standard CRC-32 (CRC-32/ISO-HDLC, as zlib's crc32) by the
// slicing-by-8 method, with eight lookup tables built once per process.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "little_endian.hpp"

namespace vesk {

inline constexpr std::uint32_t crc32_polynomial = 0xEDB88320u; // p(x), reflected

/// T0..T7: entry Tk[i] is the register after byte i and k zero bytes from 0.
extern std::uint32_t crc_tables[8][256];
/// 0 until every table entry is written, then 1 for the life of the process.
extern std::atomic<std::uint32_t> crc_tables_ready;

/// Builds the tables on first use; safe when threads race on the first call.
void ensure_crc_tables() noexcept;

/// Keeps a value in a register as computed, so the compiler cannot re-chain the
/// XOR tree below into one long serial chain (it does, left to itself).
#define VESK_CRC_KEEP(value) __asm__("" : "+r"(value))

// The block step is a chain of dependent table loads: the register's bytes index
// T7..T4, whose XOR is the next register. The helpers below carry every value in
// 64 bits, upper half zero: a 32-bit value that has passed the barrier above
// would be zero-extended again before each use as an index, one move more on the
// chain. x >> 24 is therefore a whole index without a mask.

/// T3..T0 of the block's high word: independent of the register, so it is
/// computed off the register's dependency chain.
inline std::uint64_t crc32_high_terms(std::uint64_t hi) noexcept {
    const auto& t = crc_tables;
    std::uint64_t upper = t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF];
    std::uint64_t lower = t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    VESK_CRC_KEEP(upper);
    VESK_CRC_KEEP(lower);
    return upper ^ lower;
}

/// T7..T4 of x (the low word XOR the register) XORed with `extra`, which is
/// ready long before. T5's index takes two instructions (shift, then byte), the
/// others one, so T5 arrives a cycle late: it is paired with T4 while T7, extra
/// and T6 form the other pair, two XORs deep each, and the shift is pinned so
/// that it issues together with the other index instructions.
inline std::uint64_t crc32_low_terms(std::uint64_t x, std::uint64_t extra) noexcept {
    const auto& t = crc_tables;
    std::uint64_t above = x >> 16;
    VESK_CRC_KEEP(above);
    std::uint64_t first = t[7][x & 0xFF] ^ extra;
    VESK_CRC_KEEP(first);
    std::uint64_t early = first ^ t[6][(x >> 8) & 0xFF];
    std::uint64_t late = t[5][above & 0xFF] ^ t[4][x >> 24];
    VESK_CRC_KEEP(early);
    VESK_CRC_KEEP(late);
    return early ^ late;
}

// A loop of block steps runs at the chain's floor when it carries
// x = low word XOR register from block to block: the next block's low word then
// joins this block's high terms off the chain, one XOR less on it per block.
// Every loop of block steps (crc32_update's, the fingerprint's) is meant to be
// built from these three.

/// The carried value of the block at p, from the register before it.
inline std::uint64_t crc32_carry_start(std::uint32_t c, const std::uint8_t* p) noexcept {
    return read_le32(p) ^ std::uint64_t{c};
}

/// The carried value of the block at p + 8, from that of the block at p.
/// Reads 12 bytes at p.
inline std::uint64_t crc32_carry_step(std::uint64_t x, const std::uint8_t* p) noexcept {
    std::uint64_t ahead = crc32_high_terms(read_le32(p + 4)) ^ read_le32(p + 8);
    VESK_CRC_KEEP(ahead);
    return crc32_low_terms(x, ahead);
}

/// The register after the block at p, from its carried value.
inline std::uint32_t crc32_carry_end(std::uint64_t x, const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(crc32_low_terms(x, crc32_high_terms(read_le32(p + 4))));
}

/// One block step: the register after the 8 bytes at p (any alignment).
inline std::uint32_t crc32_block_step(std::uint32_t c, const std::uint8_t* p) noexcept {
    return crc32_carry_end(crc32_carry_start(c, p), p);
}

/// One tail step: the register after byte b.
inline std::uint32_t crc32_byte_step(std::uint32_t c, std::uint8_t b) noexcept {
    return (c >> 8) ^ crc_tables[0][(c ^ b) & 0xFF];
}

/// The register (not complemented) after `length` bytes, from register `c`.
/// Callers make sure the tables are built.
std::uint32_t crc32_update(std::uint32_t c, const std::uint8_t* data, std::uint64_t length) noexcept;

} // namespace vesk
