// The fingerprint's four lanes in SSE2, the baseline of every x86-64: each
// state word of the lanes is two 128-bit registers, lanes 0-1 and lanes 2-3.
#include <emmintrin.h>

#include "fingerprint_lanes.hpp"

namespace vesk {
namespace {

template <int Bits>
[[gnu::always_inline]] inline __m128i rotl(__m128i x) noexcept {
    if constexpr (Bits == 32) {
        return _mm_shuffle_epi32(x, 0xB1); // swap the halves of each word
    } else if constexpr (Bits == 16) {
        // Each word's 16-bit pieces moved up one place.
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x93), 0x93);
    } else {
        return _mm_or_si128(_mm_slli_epi64(x, Bits), _mm_srli_epi64(x, 64 - Bits));
    }
}

/// Two lanes' states.
struct LanePair {
    __m128i v0, v1, v2, v3;
};

/// SipRound on two lanes (siphash.hpp has the scalar one).
[[gnu::always_inline]] inline void sip_round(LanePair& s) noexcept {
    s.v0 = _mm_add_epi64(s.v0, s.v1);
    s.v2 = _mm_add_epi64(s.v2, s.v3);
    s.v1 = rotl<13>(s.v1);
    s.v3 = rotl<16>(s.v3);
    s.v1 = _mm_xor_si128(s.v1, s.v0);
    s.v3 = _mm_xor_si128(s.v3, s.v2);
    s.v0 = rotl<32>(s.v0);
    s.v2 = _mm_add_epi64(s.v2, s.v1);
    s.v0 = _mm_add_epi64(s.v0, s.v3);
    s.v1 = rotl<17>(s.v1);
    s.v3 = rotl<21>(s.v3);
    s.v1 = _mm_xor_si128(s.v1, s.v2);
    s.v3 = _mm_xor_si128(s.v3, s.v0);
    s.v2 = rotl<32>(s.v2);
}

[[gnu::always_inline]] inline void absorb(LanePair& s, __m128i m) noexcept {
    s.v3 = _mm_xor_si128(s.v3, m);
    sip_round(s);
    s.v0 = _mm_xor_si128(s.v0, m);
}

[[gnu::always_inline]] inline __m128i load(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline void store(void* p, __m128i x) noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(p), x);
}

/// Lanes `first` and `first` + 1.
LanePair load_pair(const LaneStates& lanes, unsigned first) noexcept {
    return {load(&lanes.v[0][first]), load(&lanes.v[1][first]), load(&lanes.v[2][first]), load(&lanes.v[3][first])};
}

void store_pair(LaneStates& lanes, unsigned first, const LanePair& s) noexcept {
    store(&lanes.v[0][first], s.v0);
    store(&lanes.v[1][first], s.v1);
    store(&lanes.v[2][first], s.v2);
    store(&lanes.v[3][first], s.v3);
}

} // namespace

void fold_lane_groups_sse2(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                           std::uint64_t groups) noexcept {
    LanePair low = load_pair(lanes, 0);
    LanePair high = load_pair(lanes, 2);
    crc = crc32_over_groups(crc, data, groups, [&](const std::uint8_t* group) {
        absorb(low, load(group));       // words 0 and 1
        absorb(high, load(group + 16)); // words 2 and 3
    });
    store_pair(lanes, 0, low);
    store_pair(lanes, 2, high);
}

} // namespace vesk
