#include "dedup.hpp"

#include <bit>
#include <cstdlib>

#include "crc32.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

/// From the keyed hash alone: without the key nobody can aim files at one slot
/// to make its probe run long, as the size and the CRC-32 would let them.
std::uint32_t home_slot(const DedupTable& table, Hash128 hash) noexcept {
    return static_cast<std::uint32_t>(hash.low) & table.mask;
}

bool holds(const DedupEntry& entry, std::uint64_t size, std::uint32_t crc, Hash128 hash) noexcept {
    return entry.size == size && entry.crc == crc && entry.hash == hash;
}

} // namespace

void wipe_key(SipKey& key) noexcept {
    // Through a volatile pointer, so that the stores are kept although the
    // memory is freed next.
    volatile std::uint64_t* words[] = {&key.k0, &key.k1};
    for (volatile std::uint64_t* word : words) *word = 0;
}

void wipe_table_keys(DedupTable& table) noexcept {
    wipe_key(table.key);
    for (SipKey& lane_key : table.fingerprint_keys.lane) wipe_key(lane_key);
    wipe_key(table.fingerprint_keys.combine);
}

std::uint64_t dedup_slot_count(std::uint32_t capacity) noexcept {
    if (capacity < min_requested_capacity) {
        return default_slot_count;
    }
    // A count that is not a power of two would leave most slots out of reach of
    // the AND with the mask, so it is rounded up.
    const std::uint64_t slots = std::bit_ceil(std::uint64_t{capacity});
    return slots <= max_slot_count ? slots : 0;
}

std::int32_t dedup_lookup_or_insert(DedupTable* table, std::uint64_t size, std::uint32_t crc, Hash128 hash,
                                    std::int32_t file_id) noexcept {
    if (table == nullptr || size == 0) {
        return -1;
    }
    std::uint32_t slot = home_slot(*table, hash);
    // 64 bits, so that the count can pass the mask of even the largest table.
    for (std::uint64_t examined = 0; examined <= table->mask; ++examined) {
        DedupEntry& entry = table->entries[slot];
        if (entry.used == 0) {
            entry = {size, hash, crc, file_id, 1};
            return -1;
        }
        if (holds(entry, size, crc, hash)) {
            return entry.file_id;
        }
        slot = (slot + 1) & table->mask;
    }
    return -1; // every slot is taken and none holds this fingerprint: not stored
}

} // namespace vesk

extern "C" VESK_API DedupTable* dedup_create(std::uint32_t capacity) noexcept {
    vesk::ensure_crc_tables();
    const std::uint64_t slots = vesk::dedup_slot_count(capacity);
    if (slots == 0) {
        return nullptr;
    }
    auto* table = static_cast<DedupTable*>(std::malloc(sizeof(DedupTable)));
    if (table == nullptr) {
        return nullptr;
    }
    if (!vesk::platform::fill_random(&table->key, sizeof table->key)) {
        vesk::wipe_key(table->key);
        std::free(table);
        return nullptr;
    }
    table->fingerprint_keys = vesk::derive_fingerprint_keys(table->key);
    table->entries = static_cast<vesk::DedupEntry*>(std::calloc(slots, sizeof(vesk::DedupEntry)));
    if (table->entries == nullptr) {
        vesk::wipe_table_keys(*table);
        std::free(table);
        return nullptr;
    }
    table->mask = static_cast<std::uint32_t>(slots - 1);
    return table;
}

extern "C" VESK_API void dedup_destroy(DedupTable* table) noexcept {
    if (table == nullptr) {
        return;
    }
    vesk::wipe_table_keys(*table);
    std::free(table->entries);
    std::free(table);
}
