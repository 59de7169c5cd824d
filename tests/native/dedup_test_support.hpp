// Helpers for the dedup suites: a table that frees itself, a look inside it, and
// two files crafted to collide under a fingerprint without a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "dedup.hpp"
#include "vesk_native.h"

namespace vesk::test {

struct TableDeleter {
    void operator()(DedupTable* table) const noexcept { dedup_destroy(table); }
};
using TablePtr = std::unique_ptr<DedupTable, TableDeleter>;

inline TablePtr make_table(std::uint32_t capacity) { return TablePtr(dedup_create(capacity)); }

inline std::size_t slot_count(const DedupTable& table) { return std::size_t{table.mask} + 1; }

inline std::size_t used_slots(const DedupTable& table) {
    std::size_t used = 0;
    for (std::size_t slot = 0; slot < slot_count(table); ++slot) used += table.entries[slot].used != 0;
    return used;
}

/// Two 4,096-byte files that differ only in their first two words and share the
/// rest, steered so that size, CRC-32 and both unkeyed hashes of the earlier
/// fingerprint (word-FNV and mix) came out equal.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> crafted_pair() {
    constexpr std::string_view tail_text = "VESK collision demo: identical tail. ";
    std::vector<std::uint8_t> first(4096), second(4096);
    const std::uint64_t heads[2][2] = {{0x13c797a9bacdf69cu, 0x61fbeae243ed9c09u},
                                       {0x92c638bf953b97e9u, 0x9e04151dbc1263f6u}};
    for (int k = 0; k < 2; ++k) {
        for (int byte = 0; byte < 8; ++byte) {
            first[8 * k + byte] = static_cast<std::uint8_t>(heads[0][k] >> (8 * byte));
            second[8 * k + byte] = static_cast<std::uint8_t>(heads[1][k] >> (8 * byte));
        }
    }
    for (std::size_t at = 16; at < first.size(); ++at) {
        first[at] = second[at] = static_cast<std::uint8_t>(tail_text[(at - 16) % tail_text.size()]);
    }
    return {first, second};
}

} // namespace vesk::test
