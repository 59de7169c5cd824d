/*
 * Checks fast_crc32 against known values and against zlib, which acts as the independent
 * reference. Random buffers from fixed seeds are run through both at many lengths, start offsets
 * and split points, and the results must agree. The last argument of fast_crc32 carries the CRC-32
 * of the preceding bytes, so a value from either implementation can continue the other. Two tests
 * go below that function to the lookup tables and the block step, and they call ensure_crc_tables
 * first because they use the tables directly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "crc32.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

using vesk::test::Bytes;

std::uint32_t zlib_crc(const std::uint8_t* data, std::size_t length, std::uint32_t start = 0) {
    return static_cast<std::uint32_t>(crc32(start, data, static_cast<uInt>(length)));
}

TEST(Crc32, CheckValueAndEmptyInput) {
    const char digits[] = "123456789";
    EXPECT_EQ(fast_crc32(reinterpret_cast<const std::uint8_t*>(digits), 9, 0), 0xCBF43926u);
    EXPECT_EQ(fast_crc32(nullptr, 0, 0), 0u);
    // With no bytes the start value comes back unchanged, and the null pointer must not be read.
    EXPECT_EQ(fast_crc32(nullptr, 0, 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST(Crc32, TablesHoldTheClassicEntries) {
    vesk::ensure_crc_tables();
    EXPECT_EQ(vesk::crc_tables[0][0], 0u);
    EXPECT_EQ(vesk::crc_tables[0][1], 0x77073096u);
    EXPECT_EQ(vesk::crc_tables[0][128], 0xEDB88320u);
    EXPECT_EQ(vesk::crc_tables[0][255], 0x2D02EF8Du);
    EXPECT_EQ(vesk::crc_tables_ready.load(), 1u);
}

TEST(Crc32, MatchesZlibForEveryLengthUpTo64AndLargeBuffers) {
    const Bytes data = vesk::test::random_bytes(1 << 20, 7);
    for (std::size_t length = 0; length <= 64; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(fast_crc32(data.data(), length, 0), zlib_crc(data.data(), length));
    }
    for (std::size_t length : {1000u, 4096u, 65537u, 1u << 20}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(fast_crc32(data.data(), length, 0), zlib_crc(data.data(), length));
    }
}

TEST(Crc32, ContinuesAcrossEverySplitPoint) {
    const Bytes data = vesk::test::random_bytes(200, 11);
    const std::uint32_t whole = zlib_crc(data.data(), data.size());
    // Includes 0 and the full length, so an empty first or second part must also leave the total
    // unchanged.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        SCOPED_TRACE(split);
        const std::uint32_t first = fast_crc32(data.data(), split, 0);
        EXPECT_EQ(fast_crc32(data.data() + split, data.size() - split, first), whole);
    }
}

TEST(Crc32, ContinuesFromAZlibValue) {
    const Bytes data = vesk::test::random_bytes(100, 5);
    const std::uint32_t start = zlib_crc(data.data(), 37);
    EXPECT_EQ(fast_crc32(data.data() + 37, 63, start), zlib_crc(data.data() + 37, 63, start));
}

TEST(Crc32, UnalignedStartsGiveTheSameValue) {
    const Bytes data = vesk::test::random_bytes(4096 + 16, 3);
    for (std::size_t shift = 0; shift < 16; ++shift) {
        SCOPED_TRACE(shift);
        // Copies the shifted 4096 bytes to the start of their own buffer, so only the address
        // differs between the two calls.
        Bytes aligned(data.begin() + static_cast<std::ptrdiff_t>(shift), data.begin() + static_cast<std::ptrdiff_t>(shift) + 4096);
        EXPECT_EQ(fast_crc32(data.data() + shift, 4096, 0), fast_crc32(aligned.data(), aligned.size(), 0));
        EXPECT_EQ(fast_crc32(data.data() + shift, 4096, 0), zlib_crc(aligned.data(), aligned.size()));
    }
}

TEST(Crc32, BlockStepEqualsEightByteSteps) {
    // The step that the fingerprint shares: any register, including the ones
    // whose bytes are all set, gives what eight tail steps give.
    vesk::ensure_crc_tables();
    const Bytes blocks = vesk::test::random_bytes(8 * 64, 9);
    const Bytes registers = vesk::test::random_bytes(4 * 64, 10);
    for (std::size_t i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        std::uint32_t c = 0;
        std::memcpy(&c, registers.data() + 4 * i, 4);
        // The first two rounds replace the random register with the extremes, all bits clear and
        // all bits set.
        if (i < 2) c = i == 0 ? 0u : 0xFFFFFFFFu;
        const std::uint8_t* block = blocks.data() + 8 * i;
        std::uint32_t bytewise = c;
        for (int b = 0; b < 8; ++b) bytewise = vesk::crc32_byte_step(bytewise, block[b]);
        EXPECT_EQ(vesk::crc32_block_step(c, block), bytewise);
    }
}

} // namespace
