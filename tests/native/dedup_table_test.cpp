// The dedup table: slot counts, its key, probing, first-registration-wins and a
// full table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dedup_test_support.hpp"
#include "platform/platform.hpp"

namespace {

using vesk::dedup_lookup_or_insert;
using vesk::test::make_table;
using vesk::test::slot_count;
using vesk::test::used_slots;

struct Print {
    std::uint64_t size;
    std::uint32_t crc;
    vesk::Hash128 hash;
};

std::int32_t offer(DedupTable* table, const Print& p, std::int32_t file_id) {
    return dedup_lookup_or_insert(table, p.size, p.crc, p.hash, file_id);
}

/// A fingerprint whose home slot is `home` in any table of at least home + 1
/// slots; `variant` changes it in bits that play no part in the home slot.
Print print_at_home(std::uint32_t home, std::uint32_t variant) {
    return {1000 + variant, 0xC0FFEE11u ^ variant, {(std::uint64_t{variant} << 32) | home, 0xC0FFEE11u ^ variant}};
}

TEST(DedupTable, SlotCountsForRequestedCapacities) {
    const struct {
        std::uint32_t capacity;
        std::size_t slots;
    } cases[] = {{0, 65536},     {1, 65536},    {1023, 65536},  {1024, 1024},
                 {1025, 2048},   {1500, 2048},  {65536, 65536}, {65537, 131072}};
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        const auto table = make_table(c.capacity);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(slot_count(*table), c.slots);
        EXPECT_EQ(used_slots(*table), 0u);
    }
}

TEST(DedupTable, CapacitiesThatRoundPastTheLargestTableAreRefused) {
    EXPECT_EQ(dedup_create(0x80000001u), nullptr);
    EXPECT_EQ(dedup_create(0xFFFFFFFFu), nullptr);
    dedup_destroy(nullptr);
}

TEST(DedupTable, NoTableWhenTheRandomSourceFails) {
    vesk::platform::test_seams::set_random_fails(true);
    DedupTable* refused = dedup_create(0);
    vesk::platform::test_seams::set_random_fails(false);
    EXPECT_EQ(refused, nullptr);
    dedup_destroy(refused);
    EXPECT_NE(make_table(0), nullptr) << "once the source works again";
}

// dedup_destroy frees the table right after the wipe, so the wipe is checked on
// a table that is not freed: the drawn key and all five derived ones.
TEST(DedupTable, TheWipeClearsTheKeyAndEveryDerivedKey) {
    DedupTable table{};
    table.key = {0x0123456789ABCDEFu, 0xFEDCBA9876543210u};
    table.fingerprint_keys = vesk::derive_fingerprint_keys(table.key);
    vesk::wipe_table_keys(table);
    const DedupTable zeros{};
    EXPECT_EQ(std::memcmp(&table.key, &zeros.key, sizeof table.key), 0);
    EXPECT_EQ(std::memcmp(&table.fingerprint_keys, &zeros.fingerprint_keys, sizeof table.fingerprint_keys), 0);
}

TEST(DedupTable, NullTableAndSizeZeroStoreNothing) {
    EXPECT_EQ(offer(nullptr, print_at_home(1, 1), 3), -1);
    const auto table = make_table(1024);
    Print empty = print_at_home(1, 1);
    empty.size = 0;
    EXPECT_EQ(offer(table.get(), empty, 3), -1);
    EXPECT_EQ(offer(table.get(), empty, 4), -1);
    EXPECT_EQ(used_slots(*table), 0u);
}

TEST(DedupTable, TheFirstRegistrationWins) {
    const auto table = make_table(0);
    const Print copy = print_at_home(77, 1);
    EXPECT_EQ(offer(table.get(), copy, 5), -1);
    EXPECT_EQ(offer(table.get(), copy, 9), 5);
    EXPECT_EQ(offer(table.get(), copy, 12), 5);
    EXPECT_EQ(used_slots(*table), 1u);
}

TEST(DedupTable, SameContentsUnderTheSameIdComeBackAsThatId) {
    const auto table = make_table(0);
    EXPECT_EQ(offer(table.get(), print_at_home(3, 3), 7), -1);
    EXPECT_EQ(offer(table.get(), print_at_home(3, 3), 7), 7);
}

TEST(DedupTable, ANegativeIdIsStoredAndReturned) {
    const auto table = make_table(0);
    EXPECT_EQ(offer(table.get(), print_at_home(3, 3), -3), -1);
    EXPECT_EQ(offer(table.get(), print_at_home(3, 3), 4), -3);
    EXPECT_EQ(used_slots(*table), 1u);
}

// The variants share the stored fingerprint's home slot, so a comparison that
// skipped a field would meet the stored entry and wrongly match it.
TEST(DedupTable, AgreeingInSizeAndCrcIsNotEnough) {
    const auto table = make_table(1024);
    const Print stored = print_at_home(40, 1);
    Print other_size = stored, other_crc = stored, other_low = stored, other_high = stored;
    other_size.size += 1;
    other_crc.crc ^= 1;
    other_low.hash.low ^= std::uint64_t{1} << 40;
    other_high.hash.high ^= 1;
    ASSERT_EQ(offer(table.get(), stored, 1), -1);
    EXPECT_EQ(offer(table.get(), other_size, 2), -1);
    EXPECT_EQ(offer(table.get(), other_crc, 3), -1);
    EXPECT_EQ(offer(table.get(), other_low, 4), -1);
    EXPECT_EQ(offer(table.get(), other_high, 5), -1);
    EXPECT_EQ(used_slots(*table), 5u);
    EXPECT_EQ(offer(table.get(), other_crc, 30), 3);
    EXPECT_EQ(offer(table.get(), other_low, 40), 4);
    EXPECT_EQ(offer(table.get(), other_high, 50), 5);
    EXPECT_EQ(offer(table.get(), stored, 10), 1);
}

TEST(DedupTable, HomeSlotIsTheKeyedHashsLowBitsAndProbingWrapsAround) {
    const auto table = make_table(1024);
    const Print first{5, 0x0F0F0F0Fu, {0xAAAA0000'9ABCDEF0u, 0x12345678'00001111u}};
    const std::uint32_t home = 0xDEF0u & 1023u;
    ASSERT_EQ(offer(table.get(), first, 1), -1);
    EXPECT_EQ(table->entries[home].used, 1u);
    EXPECT_EQ(table->entries[home].file_id, 1);
    EXPECT_EQ(table->entries[home].hash, first.hash);
    EXPECT_EQ(table->entries[home].crc, first.crc);
    EXPECT_EQ(table->entries[home].size, 5u);

    // Two fingerprints homed in the last slot: the second goes to slot 0.
    const Print last = print_at_home(1023, 1), after_last = print_at_home(1023, 2);
    ASSERT_EQ(offer(table.get(), last, 2), -1);
    ASSERT_EQ(offer(table.get(), after_last, 3), -1);
    EXPECT_EQ(table->entries[1023].file_id, 2);
    EXPECT_EQ(table->entries[0].file_id, 3);
    EXPECT_EQ(offer(table.get(), after_last, 4), 3);
}

// Every slot of a rounded-up table is reachable too; once all are taken nothing
// new is stored, and everything stored is still found.
TEST(DedupTable, AFullTableStillFindsWhatItHoldsAndStoresNothingNew) {
    for (const std::uint32_t capacity : {1024u, 1500u}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const auto table = make_table(capacity);
        ASSERT_NE(table, nullptr);
        const auto slots = static_cast<std::uint32_t>(slot_count(*table));
        const std::uint32_t home = slots - 24;
        for (std::uint32_t i = 0; i < slots; ++i) {
            ASSERT_EQ(offer(table.get(), print_at_home(home, i), static_cast<std::int32_t>(i)), -1) << i;
        }
        ASSERT_EQ(used_slots(*table), slots);
        const std::vector<vesk::DedupEntry> before(table->entries, table->entries + slots);

        EXPECT_EQ(offer(table.get(), print_at_home(home, slots), 99999), -1);
        EXPECT_EQ(offer(table.get(), print_at_home(7, slots + 1), 99999), -1);
        EXPECT_EQ(std::memcmp(before.data(), table->entries, slots * sizeof(vesk::DedupEntry)), 0);
        for (const std::uint32_t i : {0u, 1u, slots / 2, slots - 1}) {
            EXPECT_EQ(offer(table.get(), print_at_home(home, i), 99999), static_cast<std::int32_t>(i)) << i;
        }
    }
}

} // namespace
