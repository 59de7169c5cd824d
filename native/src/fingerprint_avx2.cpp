// The fingerprint's four lanes in AVX2: one 256-bit register holds the same
// state word of every lane, so one instruction steps all four. The state stays
// in registers for the whole loop and is loaded and stored unaligned: the Win64
// stack is only 16-byte aligned.
#include <immintrin.h>

#include "fingerprint_lanes.hpp"

namespace vesk {
namespace {

#define VESK_AVX2 gnu::target("avx2"), gnu::always_inline

template <int Bits>
[[VESK_AVX2]] inline __m256i rotl(__m256i x) noexcept {
    if constexpr (Bits == 32) {
        return _mm256_shuffle_epi32(x, 0xB1); // swap the halves of each word
    } else if constexpr (Bits == 16) {
        // Each word's bytes moved up two places, in one shuffle.
        const __m256i up_two = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, //
                                                6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
        return _mm256_shuffle_epi8(x, up_two);
    } else {
        return _mm256_or_si256(_mm256_slli_epi64(x, Bits), _mm256_srli_epi64(x, 64 - Bits));
    }
}

struct Lanes {
    __m256i v0, v1, v2, v3;
};

/// SipRound on every lane (siphash.hpp has the scalar one).
[[VESK_AVX2]] inline void sip_round(Lanes& s) noexcept {
    s.v0 = _mm256_add_epi64(s.v0, s.v1);
    s.v2 = _mm256_add_epi64(s.v2, s.v3);
    s.v1 = rotl<13>(s.v1);
    s.v3 = rotl<16>(s.v3);
    s.v1 = _mm256_xor_si256(s.v1, s.v0);
    s.v3 = _mm256_xor_si256(s.v3, s.v2);
    s.v0 = rotl<32>(s.v0);
    s.v2 = _mm256_add_epi64(s.v2, s.v1);
    s.v0 = _mm256_add_epi64(s.v0, s.v3);
    s.v1 = rotl<17>(s.v1);
    s.v3 = rotl<21>(s.v3);
    s.v1 = _mm256_xor_si256(s.v1, s.v2);
    s.v3 = _mm256_xor_si256(s.v3, s.v0);
    s.v2 = rotl<32>(s.v2);
}

[[VESK_AVX2]] inline __m256i load(const void* p) noexcept {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

[[VESK_AVX2]] inline void store(void* p, __m256i x) noexcept { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }

#undef VESK_AVX2

} // namespace

[[gnu::target("avx2")]] void fold_lane_groups_avx2(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                                                    std::uint64_t groups) noexcept {
    Lanes s{load(lanes.v[0]), load(lanes.v[1]), load(lanes.v[2]), load(lanes.v[3])};
    // crc32_over_groups' loop, written out: code built for AVX2 cannot be
    // inlined into that template, which is built for the baseline.
    std::uint64_t carried = crc32_carry_start(crc, data);
    for (;; data += lane_group_bytes) {
        const __m256i m = load(data); // lane j's word is the group's word j
        s.v3 = _mm256_xor_si256(s.v3, m);
        sip_round(s);
        s.v0 = _mm256_xor_si256(s.v0, m);
        carried = crc32_carry_step(carried, data);
        carried = crc32_carry_step(carried, data + 8);
        carried = crc32_carry_step(carried, data + 16);
        if (--groups == 0) {
            crc = crc32_carry_end(carried, data + 24);
            break;
        }
        carried = crc32_carry_step(carried, data + 24);
    }
    store(lanes.v[0], s.v0);
    store(lanes.v[1], s.v1);
    store(lanes.v[2], s.v2);
    store(lanes.v[3], s.v3);
}

} // namespace vesk
