// Content fingerprint: the size, CRC-32 and two 64-bit hashes that stand for one
// file's bytes. Two files with equal fingerprints count as having the same contents.
//
// The word-FNV hash is FNV-1a taken over 64-bit little-endian words, with the size
// XORed into the offset basis and single bytes only for the tail. The mix hash
// steps each word as the xxHash64 accumulator does, from a seed made with
// splitmix64 constants, and has a byte step of its own. Neither has a final
// avalanche. The steps below are the definition; both computations, the one-pass
// form over bytes in memory and the chunked form for a streamed file, are built
// from them alone.
//
// Pure functions: they read the bytes and the CRC-32 tables, which the entry point
// has built (ensure_crc_tables), and keep no state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "crc32.hpp"

namespace vesk {

struct ContentFingerprint {
    std::uint64_t size;
    std::uint32_t crc;
    std::uint64_t fnv;
    std::uint64_t mix;
};

inline constexpr std::uint64_t fnv_seed = 0xCBF29CE484222325u;       // FNV-1a 64-bit offset basis
inline constexpr std::uint64_t fnv_multiplier = 0x100000001B3u;      // FNV 64-bit prime
inline constexpr std::uint64_t mix_seed_multiplier = 0xBF58476D1CE4E5B9u; // splitmix64 output multiplier
inline constexpr std::uint64_t mix_seed_xor = 0x9E3779B97F4A7C15u;   // splitmix64 increment
inline constexpr std::uint64_t mix_word_multiplier = 0xC2B2AE3D27D4EB4Fu; // xxHash64 prime 2
inline constexpr std::uint64_t mix_step_multiplier = 0x9E3779B185EBCA87u; // xxHash64 prime 1

/// The two hashes of a fingerprint, seeded with the file's size and stepped by
/// words and bytes.
struct FingerprintHashes {
    std::uint64_t fnv;
    std::uint64_t mix;

    static FingerprintHashes seeded(std::uint64_t size) noexcept {
        return {size ^ fnv_seed, (size * mix_seed_multiplier) ^ mix_seed_xor};
    }

    void word_step(std::uint64_t w) noexcept {
        fnv = (fnv ^ w) * fnv_multiplier;
        mix = std::rotl(mix + w * mix_word_multiplier, 31) * mix_step_multiplier;
    }

    void byte_step(std::uint8_t b) noexcept {
        fnv = (fnv ^ b) * fnv_multiplier;
        mix = (mix ^ (std::uint64_t{b} << 7)) * mix_step_multiplier;
    }

    /// Word steps over the span's whole 8-byte groups, then byte steps over its tail.
    void fold_span(const std::uint8_t* data, std::uint64_t length) noexcept;
};

/// The one-pass fingerprint of `size` bytes at `data` (any alignment; not read
/// when size is 0): each 8-byte group is loaded once and feeds the CRC-32 block
/// step and both hash word steps together; only the last size mod 8 bytes go one
/// at a time. The caller has built the CRC-32 tables.
ContentFingerprint fingerprint_of(const std::uint8_t* data, std::uint64_t size) noexcept;

/// The fingerprint of a file that arrives in chunks: seeded with the size the
/// file is expected to have, each chunk continues the CRC-32 and is folded into
/// the hashes as one span of its own. The CRC-32 does not depend on the chunking;
/// the hashes equal the one-pass ones when every chunk but the last is a whole
/// number of 8-byte groups. The caller has built the CRC-32 tables.
class ChunkedFingerprint {
public:
    explicit ChunkedFingerprint(std::uint64_t expected_size) noexcept
        : size_(expected_size), hashes_(FingerprintHashes::seeded(expected_size)) {}

    /// Folds `length` bytes at `chunk` in; the chunk is walked once for the CRC-32
    /// and once for the hashes while it is still in cache.
    void fold(const std::uint8_t* chunk, std::uint64_t length) noexcept {
        crc_register_ = crc32_update(crc_register_, chunk, length);
        hashes_.fold_span(chunk, length);
    }

    ContentFingerprint result() const noexcept { return {size_, ~crc_register_, hashes_.fnv, hashes_.mix}; }

private:
    std::uint64_t size_;
    std::uint32_t crc_register_ = 0xFFFFFFFFu; // preset, as for a fresh CRC-32
    FingerprintHashes hashes_;
};

} // namespace vesk
