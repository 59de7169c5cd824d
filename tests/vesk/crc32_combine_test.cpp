// Joining two CRC-32s into that of the bytes end to end, against zlib's
// CRC-32 of the whole, at every kind of split point: none, one byte, within
// a word, past a power of two, the whole length.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crc32_combine.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace {

std::uint32_t zlib_crc(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    return static_cast<std::uint32_t>(crc32(0, bytes.data() + from, static_cast<uInt>(to - from)));
}

TEST(Crc32Combine, TwoPartsGiveTheCrcOfTheWholeAsZlibTakesIt) {
    std::mt19937 random(29);
    std::vector<std::uint8_t> bytes(70'001);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(random());
    }
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{9}, bytes.size()}) {
        const std::uint32_t whole = zlib_crc(bytes, 0, length);
        ASSERT_EQ(fast_crc32(bytes.data(), length, 0), whole);
        for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, length / 2,
                                        std::size_t{65'537}, length - 1, length}) {
            if (split > length) {
                continue;
            }
            const std::uint32_t first = zlib_crc(bytes, 0, split);
            const std::uint32_t second = fast_crc32(bytes.data() + split, length - split, 0);
            EXPECT_EQ(combined_crc32(first, second, length - split), whole) << length << " split at " << split;
        }
    }
}

TEST(Crc32Combine, ManyPartsJoinedInOrderGiveTheCheckValue) {
    // The CRC-32's published check value: that of the nine digits "123456789".
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::uint32_t crc = 0;
    std::size_t at = 0;
    for (const std::size_t part : {0u, 1u, 1u, 2u, 0u, 5u}) { // 9 bytes in all, two parts empty
        crc = combined_crc32(crc, fast_crc32(digits + at, part, 0), part);
        at += part;
    }
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(Crc32Combine, ALengthPastFourGigabytesIsCarriedWhole) {
#ifndef Z_LARGE64
    GTEST_SKIP() << "this zlib joins CRC-32s over 32-bit lengths alone";
#else
    // Past what 32 bits count: zlib's own join is the reference here.
    const std::uint64_t length = (std::uint64_t{1} << 32) + 1;
    const std::uint32_t first = 0x12345678u;
    const std::uint32_t second = 0x9ABCDEF0u;
    EXPECT_EQ(crc32_combine(first, second, length),
              static_cast<std::uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(length))));
#endif
}

} // namespace
} // namespace vesk::cli
