// The keys of the fingerprint's keyed hash (fingerprint.hpp): one per lane and
// one for the combining call, derived from a dedup table's secret key once, when
// the table is made, and kept in it beside that key.
#pragma once

#include <cstdint>

#include "siphash.hpp"

namespace vesk {

/// How many independent lanes the keyed hash runs in.
inline constexpr unsigned fingerprint_lanes = 4;

struct FingerprintKeys {
    SipKey lane[fingerprint_lanes];
    SipKey combine;
};

/// The five derivation inputs, one 8-byte word each: "fp lane0" .. "fp lane3"
/// and "fp comb.", read little-endian. Distinct, so the derived keys are
/// outputs of the table key's function at distinct points.
inline constexpr std::uint64_t lane_key_label(unsigned lane) noexcept {
    return 0x30656E616C207066u + (std::uint64_t{lane} << 56); // "fp lane0" + lane
}
inline constexpr std::uint64_t combine_key_label = 0x2E626D6F63207066u; // "fp comb."

/// SipHash-1-3-128 under `key` of one 8-byte word, as a key.
inline constexpr SipKey derived_key(const SipKey& key, std::uint64_t label) noexcept {
    SipHash13 hash(key, /*wide=*/true);
    hash.word(label);
    const Hash128 out = hash.finish128(SipHash13::last_word(0, 8));
    return {out.low, out.high};
}

/// The table key hashes these labels and nothing else, so no file's bytes ever
/// meet it.
inline constexpr FingerprintKeys derive_fingerprint_keys(const SipKey& table_key) noexcept {
    FingerprintKeys keys{};
    for (unsigned j = 0; j < fingerprint_lanes; ++j) keys.lane[j] = derived_key(table_key, lane_key_label(j));
    keys.combine = derived_key(table_key, combine_key_label);
    return keys;
}

} // namespace vesk
