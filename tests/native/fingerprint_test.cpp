// The content fingerprint in both forms, against worked values from OpenSSL's
// SIPHASH with 1 and 3 rounds (message: the size as a little-endian 64-bit word,
// then the bytes) and a plain computation written here from the definition
// (zlib for the CRC-32).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dedup_test_support.hpp"
#include "fingerprint.hpp"
#include "little_endian.hpp"
#include "support/test_support.hpp"

namespace vesk {
// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(const ContentFingerprint& f, std::ostream* out) {
    *out << std::hex << "{size " << f.size << ", crc " << f.crc << ", hash " << f.hash.low << " " << f.hash.high
         << "}";
}
} // namespace vesk

namespace {

using vesk::ContentFingerprint;
using vesk::Hash128;
using vesk::SipKey;
using vesk::test::Bytes;
using Chunks = std::vector<std::size_t>;

constexpr SipKey key_00_to_0f{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};

/// The definition in one go: SipHash-1-3-128 of the size word and the bytes.
ContentFingerprint reference_fingerprint(const SipKey& key, const Bytes& bytes) {
    Bytes message(8);
    for (int k = 0; k < 8; ++k) message[k] = static_cast<std::uint8_t>(std::uint64_t{bytes.size()} >> (8 * k));
    message.insert(message.end(), bytes.begin(), bytes.end());
    vesk::SipHash13 hash(key, /*wide=*/true);
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) hash.word(vesk::read_le64(message.data() + at));
    std::uint64_t tail = 0;
    for (std::size_t at = whole; at < message.size(); ++at) tail |= std::uint64_t{message[at]} << (8 * (at - whole));
    const Hash128 keyed = hash.finish128(vesk::SipHash13::last_word(tail, message.size()));
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    return {bytes.size(), crc, keyed};
}

ContentFingerprint chunked(const SipKey& key, const Bytes& bytes, const Chunks& chunks) {
    vesk::ChunkedFingerprint fingerprint(key, bytes.size());
    std::size_t at = 0;
    for (const std::size_t length : chunks) {
        fingerprint.fold(bytes.data() + at, length);
        at += length;
    }
    return fingerprint.result();
}

/// Pieces of the lengths given in turn, the last cut to what is left.
Chunks pieces(std::size_t total, const std::vector<std::size_t>& lengths) {
    Chunks chunks;
    for (std::size_t i = 0; total != 0; ++i) {
        chunks.push_back(std::min(lengths[i % lengths.size()], total));
        total -= chunks.back();
    }
    return chunks;
}

class Fingerprint : public testing::Test {
protected:
    static void SetUpTestSuite() { vesk::ensure_crc_tables(); }
};

TEST_F(Fingerprint, WorkedValuesInBothForms) {
    struct Case {
        const char* text;
        std::uint32_t crc;
        Hash128 hash;
    };
    const Case cases[] = {
        {"abc", 0x352441C2u, {0xE3FE123F6636507Fu, 0x6E49B4336764C31Du}},
        {"abcdefgh", 0xAEEF2A50u, {0xF97632AE311BBAF9u, 0x6E07533FB63BC2C5u}},
        {"abcdefghijk", 0xCE570F9Fu, {0xE484E11A74B0F691u, 0x5CFA239381A37205u}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = vesk::test::bytes_of(c.text);
        const ContentFingerprint expected{bytes.size(), c.crc, c.hash};
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vesk::fingerprint_of(key_00_to_0f, bytes.data(), bytes.size()), expected);
        EXPECT_EQ(reference_fingerprint(key_00_to_0f, bytes), expected) << "the reference itself is off";
        for (const Chunks& chunks : {pieces(bytes.size(), {1}), pieces(bytes.size(), {5, 6}),
                                     pieces(bytes.size(), {8, 3}), pieces(bytes.size(), {0, 2})}) {
            EXPECT_EQ(chunked(key_00_to_0f, bytes, chunks), expected) << chunks.size() << " chunks";
        }
    }
}

// 1 to 7 bytes fill only the last word, 8 exactly one whole word; longer lengths
// mix both, and every start offset shows that loads need no alignment.
TEST_F(Fingerprint, OnePassMatchesTheDefinitionForShortLengthsAtEveryAlignment) {
    const Bytes pool = vesk::test::random_bytes(64 + 8, 3);
    const SipKey key{0x0123456789ABCDEFu, 0xFEDCBA9876543210u};
    for (std::size_t length = 1; length <= 64; ++length) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
            const Bytes bytes(pool.begin() + offset, pool.begin() + offset + length);
            EXPECT_EQ(vesk::fingerprint_of(key, pool.data() + offset, length), reference_fingerprint(key, bytes));
        }
    }
}

// Short reads cut a streamed file anywhere; the partial word is carried over, so
// no cut changes anything, empty chunks included.
TEST_F(Fingerprint, NoChunkingChangesTheFingerprint) {
    const Bytes bytes = vesk::test::random_bytes(5000, 17);
    const SipKey key{7, 11};
    const ContentFingerprint whole = vesk::fingerprint_of(key, bytes.data(), bytes.size());
    ASSERT_EQ(whole, reference_fingerprint(key, bytes));
    std::mt19937 generator(23);
    for (int round = 0; round < 200; ++round) {
        Chunks chunks;
        std::size_t left = bytes.size();
        while (left > 0) {
            const std::size_t longest = round % 2 == 0 ? 9 : 700;
            chunks.push_back(std::min(std::uniform_int_distribution<std::size_t>(0, longest)(generator), left));
            left -= chunks.back();
        }
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(chunked(key, bytes, chunks), whole);
    }
}

TEST_F(Fingerprint, OneTableGivesOneFingerprintInOnePieceInMebibytesAndInShortOddPieces) {
    const vesk::test::TablePtr table = vesk::test::make_table(0);
    ASSERT_NE(table, nullptr);
    const Bytes bytes = vesk::test::random_bytes(2'500'000, 29);
    const ContentFingerprint whole = vesk::fingerprint_of(table->key, bytes.data(), bytes.size());
    EXPECT_EQ(whole, reference_fingerprint(table->key, bytes));
    EXPECT_EQ(chunked(table->key, bytes, {bytes.size()}), whole);
    EXPECT_EQ(chunked(table->key, bytes, pieces(bytes.size(), {1'048'576})), whole);
    EXPECT_EQ(chunked(table->key, bytes, pieces(bytes.size(), {1'048'576, 4093, 1'048'576, 1})), whole);
    EXPECT_EQ(chunked(table->key, bytes, pieces(bytes.size(), {4093, 7, 65'535, 3, 1'048'573})), whole);
}

/// The earlier, unkeyed definition, step by step: size, CRC-32, word-FNV and mix.
struct UnkeyedFingerprint {
    std::uint64_t size, fnv, mix;
    std::uint32_t crc;
    bool operator==(const UnkeyedFingerprint&) const = default;
};

UnkeyedFingerprint unkeyed_fingerprint(const Bytes& bytes) {
    const std::uint64_t n = bytes.size();
    std::uint64_t fnv = n ^ 0xCBF29CE484222325u;
    std::uint64_t mix = (n * 0xBF58476D1CE4E5B9u) ^ 0x9E3779B97F4A7C15u;
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) {
        const std::uint64_t w = vesk::read_le64(bytes.data() + at);
        fnv = (fnv ^ w) * 0x100000001B3u;
        const std::uint64_t sum = mix + w * 0xC2B2AE3D27D4EB4Fu;
        mix = ((sum << 31) | (sum >> 33)) * 0x9E3779B185EBCA87u;
    }
    for (; at < n; ++at) {
        fnv = (fnv ^ bytes[at]) * 0x100000001B3u;
        mix = (mix ^ (std::uint64_t{bytes[at]} << 7)) * 0x9E3779B185EBCA87u;
    }
    return {n, fnv, mix, static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(n)))};
}

TEST_F(Fingerprint, TheCraftedPairCollidedWithoutAKeyAndNoLongerDoes) {
    const auto [first, second] = vesk::test::crafted_pair();
    ASSERT_NE(first, second);
    ASSERT_EQ(unkeyed_fingerprint(first), unkeyed_fingerprint(second)) << "the fixture is no real collision";

    const vesk::test::TablePtr table = vesk::test::make_table(0);
    ASSERT_NE(table, nullptr);
    for (const SipKey& key : {key_00_to_0f, table->key}) {
        const ContentFingerprint a = vesk::fingerprint_of(key, first.data(), first.size());
        const ContentFingerprint b = vesk::fingerprint_of(key, second.data(), second.size());
        EXPECT_EQ(a.crc, b.crc);
        EXPECT_NE(a.hash.low, b.hash.low);
        EXPECT_NE(a.hash.high, b.hash.high);
    }
}

} // namespace
