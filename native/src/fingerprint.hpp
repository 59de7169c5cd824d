// Content fingerprint: the size, CRC-32 and 128-bit keyed hash that stand for one
// file's bytes. Two files with equal fingerprints under one key count as having
// the same contents.
//
// The keyed hash is built from SipHash-1-3 with 128-bit output (siphash.hpp),
// called on plain byte strings in four independent lanes and once more to combine
// them, so that vector units can step the lanes side by side while the CRC-32's
// chain of table lookups keeps the integer units. For an n-byte file with
// m = floor(n / 8) whole little-endian words w_0 .. w_{m-1} and t = n mod 8 tail
// bytes T:
//
//   L_j = SipHash-1-3-128(K_j, w_j || w_{j+4} || w_{j+8} || ...)      j = 0 .. 3
//   H   = SipHash-1-3-128(K_c, n || L_0 || L_1 || L_2 || L_3 || T)
//
// where n is 8 bytes little-endian and each L_j 16 bytes, low word first; a lane
// with no words hashes the empty string. The five keys come from the table's
// secret K (fingerprint_keys.hpp): K_j = SipHash-1-3-128(K, "fp laneJ") and
// K_c = SipHash-1-3-128(K, "fp comb."); K hashes nothing else.
//
// Why this is as strong as one SipHash-1-3-128 over the file. n fixes m and t,
// and then the lanes' strings and T give the file back, so two different files
// differ in n or T, hence in the combiner's input, or in the string of some lane.
// Take each keyed call as a random function of its input (SipHash is designed as
// a PRF; the derived keys are the PRF's outputs under K at distinct inputs, so
// they stand for five independent random keys). Two different files then get
// one H only if a lane whose strings differ gives one L_j to both (probability
// 2^-128) or, all L_j differing or not, the combiner's different inputs give one
// H (2^-128): at most 2^-127 a pair. For q files however chosen, adaptively too
// (H never leaves the table),
//
//   Pr[two of them share H] <= q(q - 1) * 2^-128 + Adv(K) + 5 Adv(K_j, K_c)
//
// with Adv the advantage of telling one SipHash-1-3-128 key's outputs from a
// random function's: the 128-bit level of a single call over the file. Equal size
// and CRC-32 are required too, but nothing above leans on them.
//
// One compression round and three final ones rather than the reference 2-4: the
// designer's later "Too Much Crypto" judges 1-3 enough, Rust's HashMap and
// CPython's str hash use it against the same adversary (one who wants collisions
// under a key never shown), and fingerprint_bench weighs both.
//
// The lanes are stepped by one of three codes, all giving the same bits: scalar
// (the definition), SSE2 (every x86-64) and AVX2, chosen at run time.
//
// Pure functions: they read the bytes and the CRC-32 tables, which the entry point
// has built (ensure_crc_tables), and keep no state.
#pragma once

#include <cstdint>

#include "crc32.hpp"
#include "fingerprint_keys.hpp"
#include "siphash.hpp"

namespace vesk {

/// The keyed function of every lane and of the combining call.
using FingerprintHash = SipHash13;

struct ContentFingerprint {
    std::uint64_t size;
    std::uint32_t crc;
    Hash128 hash;
    bool operator==(const ContentFingerprint&) const = default;
};

/// The code that steps the lanes; every one gives the same fingerprint.
enum class LaneCode { scalar, sse2, avx2 };

/// The widest lane code that this processor runs.
LaneCode best_lane_code() noexcept;

/// One step of all lanes takes a word each: a group.
inline constexpr unsigned lane_group_bytes = 8 * fingerprint_lanes;

/// The lanes' states register by register (v[r][j] is lane j's v_r), so that
/// one vector load takes the same register of every lane.
struct LaneStates {
    std::uint64_t v[4][fingerprint_lanes];
};

/// The fingerprint of a file that arrives in chunks of any lengths: the bytes of
/// a group that a chunk leaves unfinished are carried into the next, so any
/// chunking of the same bytes gives the one-pass result. The caller has built
/// the CRC-32 tables.
class ChunkedFingerprint {
public:
    /// `expected_size` is the n of the combining call; the result is only
    /// meaningful once exactly that many bytes have been folded in.
    ChunkedFingerprint(const FingerprintKeys& keys, std::uint64_t expected_size,
                       LaneCode code = best_lane_code()) noexcept;

    /// Folds `length` bytes at `chunk` (any alignment) in: each whole group is
    /// loaded once and steps the CRC-32 and the lanes in the same loop.
    void fold(const std::uint8_t* chunk, std::uint64_t length) noexcept;

    ContentFingerprint result() const noexcept;

private:
    LaneStates lanes_;
    FingerprintHash combiner_; // n already absorbed
    std::uint64_t size_;
    std::uint64_t folded_ = 0;                 // bytes folded in so far
    std::uint32_t crc_register_ = 0xFFFFFFFFu; // preset, as for a fresh CRC-32
    LaneCode code_;
    // The folded_ mod 32 bytes of the unfinished group, in neither the lanes
    // nor the CRC-32 yet.
    std::uint8_t pending_[lane_group_bytes];
};

/// The one-pass fingerprint of `size` bytes at `data` (any alignment; not read
/// when size is 0). The caller has built the CRC-32 tables.
inline ContentFingerprint fingerprint_of(const FingerprintKeys& keys, const std::uint8_t* data, std::uint64_t size,
                                         LaneCode code = best_lane_code()) noexcept {
    ChunkedFingerprint fingerprint(keys, size, code);
    fingerprint.fold(data, size);
    return fingerprint.result();
}

} // namespace vesk
