#include "delta.hpp"

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <utility>

#include "vesk_native.h"

namespace vesk {
namespace {

constexpr std::uint64_t xmm_bytes = 16;
constexpr std::uint64_t ymm_bytes = 32;
/// Distances of up to this many vectors keep a whole row of sums in registers.
constexpr int max_row_vectors = 8;

/// The byte loops, for the ends that whole vectors do not cover: positions
/// [from, to), with from >= distance. Encoding runs down, decoding up.
void encode_bytes(std::uint8_t* data, std::uint64_t from, std::uint64_t to, std::uint64_t distance) {
    for (std::uint64_t i = to; i > from; --i) {
        data[i - 1] = static_cast<std::uint8_t>(data[i - 1] - data[i - 1 - distance]);
    }
}

void decode_bytes(std::uint8_t* data, std::uint64_t from, std::uint64_t to, std::uint64_t distance) {
    for (std::uint64_t i = from; i < to; ++i) {
        data[i] = static_cast<std::uint8_t>(data[i] + data[i - distance]);
    }
}

[[gnu::always_inline]] inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
[[gnu::always_inline]] inline void store128(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// ---- Encoding. Every result needs two bytes that are still unfiltered, so
// whole vectors are taken from the top down; each block is loaded before it is
// stored, which also covers a distance shorter than a vector.

void encode_sse2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    std::uint64_t done = length; // [done, length) is encoded
    while (done >= distance + xmm_bytes) {
        done -= xmm_bytes;
        store128(data + done, _mm_sub_epi8(load128(data + done), load128(data + done - distance)));
    }
    encode_bytes(data, distance, done, distance);
}

[[gnu::target("avx2")]] void encode_avx2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    std::uint64_t done = length;
    while (done >= distance + ymm_bytes) {
        done -= ymm_bytes;
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + done));
        const __m256i earlier = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + done - distance));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + done), _mm256_sub_epi8(bytes, earlier));
    }
    encode_bytes(data, distance, done, distance);
}

// ---- Decoding a distance D below 16. Within a vector, lane j needs the sum of
// lanes j, j-D, j-2D, ... (shifted adds, log steps), plus the carry: the final
// byte D places before the lowest of those, which is lane 16 - D + j % D of
// the vector before. Only the carry is passed from vector to vector.

template <int D>
[[gnu::always_inline]] inline __m128i running_sums(__m128i x) {
    if constexpr (D < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, D));
    if constexpr (2 * D < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 2 * D));
    if constexpr (4 * D < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 4 * D));
    if constexpr (8 * D < 16) x = _mm_add_epi8(x, _mm_slli_si128(x, 8 * D));
    return x;
}

/// The carry for the next vector: its last D lanes, repeated from lane 0.
template <int D>
[[gnu::always_inline]] inline __m128i repeat_last_sse2(__m128i v) {
    __m128i t = _mm_srli_si128(v, 16 - D);
    if constexpr (D < 16) t = _mm_or_si128(t, _mm_slli_si128(t, D));
    if constexpr (2 * D < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 2 * D));
    if constexpr (4 * D < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 4 * D));
    if constexpr (8 * D < 16) t = _mm_or_si128(t, _mm_slli_si128(t, 8 * D));
    return t;
}

template <int D>
constexpr std::array<std::uint8_t, 16> repeat_last_pattern() {
    std::array<std::uint8_t, 16> lanes{};
    for (int j = 0; j < 16; ++j) {
        lanes[j] = static_cast<std::uint8_t>(16 - D + j % D);
    }
    return lanes;
}

template <int D>
void decode_short_sse2(std::uint8_t* data, std::uint64_t length) {
    if (length < 2 * xmm_bytes) {
        decode_bytes(data, D, length, D);
        return;
    }
    decode_bytes(data, D, xmm_bytes, D);
    __m128i carry = repeat_last_sse2<D>(load128(data));
    std::uint64_t at = xmm_bytes;
    for (; at + xmm_bytes <= length; at += xmm_bytes) {
        const __m128i sums = _mm_add_epi8(running_sums<D>(load128(data + at)), carry);
        store128(data + at, sums);
        carry = repeat_last_sse2<D>(sums);
    }
    decode_bytes(data, at, length, D);
}

/// As decode_short_sse2, with one byte shuffle for the carry.
template <int D>
[[gnu::target("avx2")]] void decode_short_avx2(std::uint8_t* data, std::uint64_t length) {
    if (length < 2 * xmm_bytes) {
        decode_bytes(data, D, length, D);
        return;
    }
    static constexpr std::array<std::uint8_t, 16> pattern_lanes = repeat_last_pattern<D>();
    const __m128i pattern = load128(pattern_lanes.data());
    decode_bytes(data, D, xmm_bytes, D);
    __m128i carry = _mm_shuffle_epi8(load128(data), pattern);
    std::uint64_t at = xmm_bytes;
    for (; at + xmm_bytes <= length; at += xmm_bytes) {
        const __m128i sums = _mm_add_epi8(running_sums<D>(load128(data + at)), carry);
        store128(data + at, sums);
        carry = _mm_shuffle_epi8(sums, pattern);
    }
    decode_bytes(data, at, length, D);
}

// ---- Decoding a distance of one to eight vectors. The buffer is taken in rows
// of `distance` bytes; row r is row r-1 plus its own bytes, and row r-1 stays in
// registers, so no load waits on a store that has just been made. A row is
// covered by N vectors at 0, V, 2V, ... and a last one at distance - V that may
// overlap the one before it; both compute the same sums there.

template <int N>
void decode_rows_sse2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    const auto offset = [distance](int k) { return k + 1 < N ? k * xmm_bytes : distance - xmm_bytes; };
    __m128i row[N];
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
        row[k] = load128(data + offset(k));
    }
    std::uint64_t start = distance;
    for (; start + distance <= length; start += distance) {
        std::uint8_t* at = data + start;
        // The last vector's input may lie under the vector before it: load it first.
        row[N - 1] = _mm_add_epi8(load128(at + offset(N - 1)), row[N - 1]);
#pragma GCC unroll 8
        for (int k = 0; k + 1 < N; ++k) {
            row[k] = _mm_add_epi8(load128(at + offset(k)), row[k]);
            store128(at + offset(k), row[k]);
        }
        store128(at + offset(N - 1), row[N - 1]);
    }
    decode_bytes(data, start, length, distance);
}

template <int N>
[[gnu::target("avx2")]] void decode_rows_avx2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    __m256i row[N];
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
        const std::uint64_t offset = k + 1 < N ? k * ymm_bytes : distance - ymm_bytes;
        row[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + offset));
    }
    std::uint64_t start = distance;
    for (; start + distance <= length; start += distance) {
        std::uint8_t* at = data + start;
        const std::uint64_t last = distance - ymm_bytes;
        row[N - 1] = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + last)), row[N - 1]);
#pragma GCC unroll 8
        for (int k = 0; k + 1 < N; ++k) {
            row[k] = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k * ymm_bytes)), row[k]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + k * ymm_bytes), row[k]);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + last), row[N - 1]);
    }
    decode_bytes(data, start, length, distance);
}

// ---- Decoding a longer distance: the bytes a vector adds were finished many
// vectors ago, so plain loads will do.

void decode_far_sse2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    std::uint64_t at = distance;
    for (; at + xmm_bytes <= length; at += xmm_bytes) {
        store128(data + at, _mm_add_epi8(load128(data + at), load128(data + at - distance)));
    }
    decode_bytes(data, at, length, distance);
}

[[gnu::target("avx2")]] void decode_far_avx2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    std::uint64_t at = distance;
    for (; at + ymm_bytes <= length; at += ymm_bytes) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
        const __m256i earlier = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at - distance));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + at), _mm256_add_epi8(bytes, earlier));
    }
    decode_bytes(data, at, length, distance);
}

using ShortDecoder = void (*)(std::uint8_t*, std::uint64_t);
using RowDecoder = void (*)(std::uint8_t*, std::uint64_t, std::uint64_t);

template <std::size_t... I>
constexpr std::array<ShortDecoder, sizeof...(I)> short_decoders_sse2(std::index_sequence<I...>) {
    return {&decode_short_sse2<static_cast<int>(I) + 1>...};
}
template <std::size_t... I>
constexpr std::array<ShortDecoder, sizeof...(I)> short_decoders_avx2(std::index_sequence<I...>) {
    return {&decode_short_avx2<static_cast<int>(I) + 1>...};
}
template <std::size_t... I>
constexpr std::array<RowDecoder, sizeof...(I)> row_decoders_sse2(std::index_sequence<I...>) {
    return {&decode_rows_sse2<static_cast<int>(I) + 1>...};
}
template <std::size_t... I>
constexpr std::array<RowDecoder, sizeof...(I)> row_decoders_avx2(std::index_sequence<I...>) {
    return {&decode_rows_avx2<static_cast<int>(I) + 1>...};
}

/// Indexed by distance - 1, for distances 1 to 15.
constexpr auto short_sse2 = short_decoders_sse2(std::make_index_sequence<15>{});
constexpr auto short_avx2 = short_decoders_avx2(std::make_index_sequence<15>{});
/// Indexed by the number of vectors in a row, less one.
constexpr auto rows_sse2 = row_decoders_sse2(std::make_index_sequence<max_row_vectors>{});
constexpr auto rows_avx2 = row_decoders_avx2(std::make_index_sequence<max_row_vectors>{});

std::uint64_t vectors_per_row(std::uint64_t distance, std::uint64_t vector_bytes) {
    return (distance + vector_bytes - 1) / vector_bytes;
}

void decode_sse2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    if (distance < xmm_bytes) {
        short_sse2[distance - 1](data, length);
    } else if (distance <= max_row_vectors * xmm_bytes) {
        rows_sse2[vectors_per_row(distance, xmm_bytes) - 1](data, length, distance);
    } else {
        decode_far_sse2(data, length, distance);
    }
}

void decode_avx2(std::uint8_t* data, std::uint64_t length, std::uint64_t distance) {
    if (distance < xmm_bytes) {
        short_avx2[distance - 1](data, length);
    } else if (distance < ymm_bytes) {
        rows_sse2[vectors_per_row(distance, xmm_bytes) - 1](data, length, distance);
    } else if (distance <= max_row_vectors * ymm_bytes) {
        rows_avx2[vectors_per_row(distance, ymm_bytes) - 1](data, length, distance);
    } else {
        decode_far_avx2(data, length, distance);
    }
}

} // namespace

void delta_encode(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept {
    if (distance == 0 || length <= distance) {
        return;
    }
    if (isa == VectorIsa::avx2) {
        encode_avx2(data, length, distance);
    } else {
        encode_sse2(data, length, distance);
    }
}

void delta_decode(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept {
    if (distance == 0 || length <= distance) {
        return;
    }
    if (isa == VectorIsa::avx2) {
        decode_avx2(data, length, distance);
    } else {
        decode_sse2(data, length, distance);
    }
}

} // namespace vesk

extern "C" VESK_API void delta_forward(std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept {
    vesk::delta_encode(vesk::best_vector_isa(), data, length, distance);
}

extern "C" VESK_API void delta_reverse(std::uint8_t* data, std::uint64_t length, std::uint32_t distance) noexcept {
    vesk::delta_decode(vesk::best_vector_isa(), data, length, distance);
}
