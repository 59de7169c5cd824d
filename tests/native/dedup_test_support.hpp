// Helpers for the dedup suites: a table that frees itself, and a look inside it.
#pragma once

#include <cstddef>
#include <memory>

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

} // namespace vesk::test
