// Deduplication index: a fixed-size open-addressing hash table, with linear
// probing over one flat zero-filled array, that remembers which file first showed
// each content fingerprint. It never grows, never removes an entry and has no lock:
// a table is used from one thread at a time.
//
// Each table draws its own secret key for the fingerprints' keyed hash from the
// system when it is made and derives the hash's lane and combining keys from it
// at once; the keys stay inside it and are wiped when it is freed.
#pragma once

#include <cstdint>

#include "fingerprint_keys.hpp"
#include "siphash.hpp"
#include "vesk_native.h"

namespace vesk {

/// One slot. A taken slot keeps its values until the table is destroyed.
struct DedupEntry {
    std::uint64_t size;
    Hash128 hash; // the keyed hash, under the table's key
    std::uint32_t crc;
    std::int32_t file_id; // the caller's id of the first file with this fingerprint
    std::uint8_t used;    // 0 = free, 1 = taken
};

/// Slots of a table whose requested capacity is below this get default_slot_count.
inline constexpr std::uint32_t min_requested_capacity = 1024;
inline constexpr std::uint32_t default_slot_count = 65536;
/// The largest slot count: its mask still fits in 32 bits with room to spare.
inline constexpr std::uint64_t max_slot_count = std::uint64_t{1} << 31;

/// The slot count for a requested capacity: a power of two, so that AND with the
/// mask reaches every slot; 0 when the capacity cannot be given.
std::uint64_t dedup_slot_count(std::uint32_t capacity) noexcept;

/// Overwrites a key with zeros in a way the compiler cannot drop.
void wipe_key(SipKey& key) noexcept;
/// The same for the table's key and every key derived from it.
void wipe_table_keys(DedupTable& table) noexcept;

/// Returns the file_id stored with an equal fingerprint (size, crc and both
/// halves of the keyed hash all equal), or -1 when there is none; in that case
/// the fingerprint has been stored under `file_id` if a free slot was found on
/// its probe path. The home slot comes from the keyed hash, which must have
/// been computed under this table's key. A null table or a size of 0 gives -1
/// and stores nothing.
std::int32_t dedup_lookup_or_insert(DedupTable* table, std::uint64_t size, std::uint32_t crc, Hash128 hash,
                                    std::int32_t file_id) noexcept;

} // namespace vesk

// The object behind the C interface's opaque DedupTable pointer; only code inside
// the library (and its tests) looks in.
struct DedupTable {
    vesk::DedupEntry* entries; // mask + 1 slots, owned by the table
    std::uint32_t mask;        // number of slots - 1
    vesk::SipKey key;          // the fingerprints' secret key; never leaves the table
    vesk::FingerprintKeys fingerprint_keys; // derived from key when the table is made
};
