// SipHash, the keyed pseudo-random function of Aumasson and Bernstein ("SipHash:
// a fast short-input PRF", 2012), with its 64-bit output and the 128-bit output
// form of the authors' reference. SipHash-c-d takes c rounds per 8-byte word and
// d rounds to finish.
//
// The state is kept open (a word at a time, the final word built by the caller)
// so that the content fingerprint can step it in the same loop as the CRC-32,
// and can be taken out and put back, so that vector code can step several
// independent states at once between calls.
// Plain values: no shared state, safe on any thread.
#pragma once

#include <bit>
#include <cstdint>

namespace vesk {

/// The 128-bit secret key, as the two little-endian words of its 16 bytes.
struct SipKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

/// A 128-bit output: `low` is the first 8 bytes of the output, read little-endian.
struct Hash128 {
    std::uint64_t low;
    std::uint64_t high;
    bool operator==(const Hash128&) const = default;
};

/// The four state words v0..v3.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
};

template <int CompressionRounds, int FinalRounds>
class SipHash {
public:
    /// Resumes from a state that state() gave.
    constexpr explicit SipHash(const SipState& state) noexcept
        : v0_(state.v0), v1_(state.v1), v2_(state.v2), v3_(state.v3) {}

    /// `wide` selects the 128-bit output form, which starts from a different state.
    constexpr SipHash(SipKey key, bool wide) noexcept
        : v0_(key.k0 ^ 0x736F6D6570736575u),  // "somepseu"
          v1_(key.k1 ^ 0x646F72616E646F6Du ^ (wide ? 0xEEu : 0u)), // "dorandom"
          v2_(key.k0 ^ 0x6C7967656E657261u),  // "lygenera"
          v3_(key.k1 ^ 0x7465646279746573u) {} // "tedbytes"

    constexpr SipState state() const noexcept { return {v0_, v1_, v2_, v3_}; }

    /// One 8-byte message word, little-endian.
    constexpr void word(std::uint64_t m) noexcept {
        v3_ ^= m;
        rounds<CompressionRounds>();
        v0_ ^= m;
    }

    /// The last word of a message: its up to 7 trailing bytes in the low bytes,
    /// and its length mod 256 in the top byte.
    static constexpr std::uint64_t last_word(std::uint64_t tail, std::uint64_t length) noexcept {
        return tail | (length << 56);
    }

    /// Ends a 64-bit-output hash after its last word.
    constexpr std::uint64_t finish64(std::uint64_t last) noexcept {
        word(last);
        v2_ ^= 0xFFu;
        rounds<FinalRounds>();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

    /// Ends a 128-bit-output hash (constructed with `wide`) after its last word.
    constexpr Hash128 finish128(std::uint64_t last) noexcept {
        word(last);
        v2_ ^= 0xEEu;
        rounds<FinalRounds>();
        const std::uint64_t low = v0_ ^ v1_ ^ v2_ ^ v3_;
        v1_ ^= 0xDDu;
        rounds<FinalRounds>();
        return {low, v0_ ^ v1_ ^ v2_ ^ v3_};
    }

private:
    /// Spelt out at compile time: a counted loop here is left rolled, with a
    /// branch in the middle of the hot loop.
    template <int N>
    constexpr void rounds() noexcept {
        if constexpr (N > 0) {
            round();
            rounds<N - 1>();
        }
    }

    constexpr void round() noexcept {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
};

using SipHash24 = SipHash<2, 4>;
using SipHash13 = SipHash<1, 3>;

} // namespace vesk
