// Content fingerprint: the size, CRC-32 and 128-bit keyed hash that stand for one
// file's bytes. Two files with equal fingerprints under one key count as having
// the same contents.
//
// The keyed hash is SipHash-1-3 with 128-bit output (siphash.hpp) of the message
// made of the size as a little-endian 64-bit word followed by the file's bytes.
// The key is the dedup table's own secret, so nobody who does not know it can
// steer two different files to one fingerprint; the CRC-32 alone is linear and
// forged at will. One compression round and three final ones rather than the
// reference 2-4: the designer's later "Too Much Crypto" judges 1-3 enough, Rust's
// HashMap and CPython's str hash use it against the same adversary (one who
// wants collisions under a key never shown), and the hot loop runs about 1.4
// times faster with it (fingerprint_bench weighs both).
//
// Pure functions: they read the bytes and the CRC-32 tables, which the entry point
// has built (ensure_crc_tables), and keep no state.
#pragma once

#include <cstdint>

#include "crc32.hpp"
#include "siphash.hpp"

namespace vesk {

/// The keyed hash of a fingerprint.
using FingerprintHash = SipHash13;

struct ContentFingerprint {
    std::uint64_t size;
    std::uint32_t crc;
    Hash128 hash;
    bool operator==(const ContentFingerprint&) const = default;
};

/// The hot loop over `groups` whole 8-byte groups at `data`: the CRC-32 chain of
/// table lookups and the hash's chain of rounds do not depend on each other, so
/// the processor runs one in the shadow of the other. Works on copies of both
/// states, which the byte loads cannot alias, so that they stay in registers.
/// A template only so that a benchmark can weigh other round counts.
template <class Hash>
inline void fold_groups(Hash& hash_state, std::uint32_t& crc_state, const std::uint8_t* data,
                        std::uint64_t groups) noexcept {
    if (groups == 0) {
        return;
    }
    Hash hash = hash_state;
    // The CRC-32 carries from block to block as crc32_update does (crc32.hpp).
    std::uint64_t carried = crc32_carry_start(crc_state, data);
    for (; groups > 1; --groups, data += 8) {
        carried = crc32_carry_step(carried, data);
        hash.word(read_le64(data));
    }
    hash.word(read_le64(data));
    crc_state = crc32_carry_end(carried, data);
    hash_state = hash;
}

/// The fingerprint of a file that arrives in chunks of any lengths: the bytes of
/// a word that a chunk leaves unfinished are carried into the next, so any
/// chunking of the same bytes gives the one-pass result. The caller has built
/// the CRC-32 tables.
class ChunkedFingerprint {
public:
    /// `expected_size` goes into the hash first; the result is only meaningful
    /// once exactly that many bytes have been folded in.
    ChunkedFingerprint(const SipKey& key, std::uint64_t expected_size) noexcept
        : hash_(key, /*wide=*/true), size_(expected_size) {
        hash_.word(expected_size);
    }

    /// Folds `length` bytes at `chunk` (any alignment) in: each whole 8-byte group
    /// is loaded once and steps the CRC-32 and the hash in the same loop.
    void fold(const std::uint8_t* chunk, std::uint64_t length) noexcept;

    ContentFingerprint result() const noexcept;

private:
    FingerprintHash hash_;
    std::uint64_t size_;
    std::uint64_t folded_ = 0;        // bytes folded in so far
    std::uint64_t partial_word_ = 0;  // the folded_ mod 8 bytes not yet hashed, first byte lowest
    std::uint32_t crc_register_ = 0xFFFFFFFFu; // preset, as for a fresh CRC-32
};

/// The one-pass fingerprint of `size` bytes at `data` (any alignment; not read
/// when size is 0). The caller has built the CRC-32 tables.
inline ContentFingerprint fingerprint_of(const SipKey& key, const std::uint8_t* data, std::uint64_t size) noexcept {
    ChunkedFingerprint fingerprint(key, size);
    fingerprint.fold(data, size);
    return fingerprint.result();
}

} // namespace vesk
