// The content fingerprint in both forms, against published worked values and a
// plain computation written here from the definition (zlib for the CRC-32).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fingerprint.hpp"
#include "support/test_support.hpp"

namespace {

using vesk::ContentFingerprint;
using vesk::test::Bytes;
using Chunks = std::vector<std::size_t>;

struct Expected {
    std::uint64_t size;
    std::uint32_t crc;
    std::uint64_t fnv;
    std::uint64_t mix;
    bool operator==(const Expected&) const = default;
};

void PrintTo(const Expected& e, std::ostream* out) {
    *out << std::hex << "{size " << e.size << ", crc " << e.crc << ", fnv " << e.fnv << ", mix " << e.mix << "}";
}

Expected as_expected(const ContentFingerprint& f) { return {f.size, f.crc, f.fnv, f.mix}; }

/// The definition, step by step, with the chunk lengths given (one chunk = one span).
Expected reference_fingerprint(const Bytes& bytes, const Chunks& chunks) {
    const std::uint64_t n = bytes.size();
    std::uint64_t fnv = n ^ 0xCBF29CE484222325u;
    std::uint64_t mix = (n * 0xBF58476D1CE4E5B9u) ^ 0x9E3779B97F4A7C15u;
    std::size_t at = 0;
    for (const std::size_t length : chunks) {
        const std::size_t end = at + length;
        for (; at + 8 <= end; at += 8) {
            std::uint64_t w = 0;
            for (int k = 7; k >= 0; --k) w = (w << 8) | bytes[at + k];
            fnv = (fnv ^ w) * 0x100000001B3u;
            const std::uint64_t sum = mix + w * 0xC2B2AE3D27D4EB4Fu;
            mix = ((sum << 31) | (sum >> 33)) * 0x9E3779B185EBCA87u;
        }
        for (; at < end; ++at) {
            fnv = (fnv ^ bytes[at]) * 0x100000001B3u;
            mix = (mix ^ (std::uint64_t{bytes[at]} << 7)) * 0x9E3779B185EBCA87u;
        }
    }
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    return {n, crc, fnv, mix};
}

Expected chunked(const Bytes& bytes, const Chunks& chunks) {
    vesk::ChunkedFingerprint fingerprint(bytes.size());
    std::size_t at = 0;
    for (const std::size_t length : chunks) {
        fingerprint.fold(bytes.data() + at, length);
        at += length;
    }
    return as_expected(fingerprint.result());
}

Expected one_pass(const std::uint8_t* data, std::size_t size) { return as_expected(vesk::fingerprint_of(data, size)); }

class Fingerprint : public testing::Test {
protected:
    static void SetUpTestSuite() { vesk::ensure_crc_tables(); }
};

TEST_F(Fingerprint, WorkedValuesInBothForms) {
    struct Case {
        const char* text;
        Chunks chunks;
        std::uint64_t fnv_seed, mix_seed;
        Expected expected;
    };
    const Case cases[] = {
        {"abc", {3}, 0xCBF29CE484222326u, 0xA03FAFFE29E4CD3Eu, {3, 0x352441C2u, 0x00431519134165F2u, 0x82A6AEEC07E9E412u}},
        {"abcdefgh", {8}, 0xCBF29CE48422232Du, 0x64F542D1986D51DDu, {8, 0xAEEF2A50u, 0x3919F6B00EE1F424u, 0xD326F01F247AC4D3u}},
        {"abcdefghijk", {11}, 0xCBF29CE48422232Eu, 0xA6FC6809429FA2E6u, {11, 0xCE570F9Fu, 0xC3C74C2B716A378Bu, 0x5671F22906F40AF0u}},
        {"abcdefghijk", {8, 3}, 0xCBF29CE48422232Eu, 0xA6FC6809429FA2E6u, {11, 0xCE570F9Fu, 0xC3C74C2B716A378Bu, 0x5671F22906F40AF0u}},
        {"abcdefghijk", {5, 6}, 0xCBF29CE48422232Eu, 0xA6FC6809429FA2E6u, {11, 0xCE570F9Fu, 0x03BDF28E38949422u, 0xAC908C604502A2AAu}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = vesk::test::bytes_of(c.text);
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.chunks.size()) + " chunk(s) from " +
                     std::to_string(c.chunks.front()));
        const ContentFingerprint seeds = vesk::ChunkedFingerprint(bytes.size()).result();
        EXPECT_EQ(seeds.fnv, c.fnv_seed);
        EXPECT_EQ(seeds.mix, c.mix_seed);
        EXPECT_EQ(chunked(bytes, c.chunks), c.expected);
        EXPECT_EQ(reference_fingerprint(bytes, c.chunks), c.expected) << "the reference itself is off";
        if (c.chunks.size() == 1 || c.chunks.front() % 8 == 0) {
            EXPECT_EQ(one_pass(bytes.data(), bytes.size()), c.expected);
        }
    }
}

// 1 to 7 bytes take byte steps only, 8 exactly one word step; longer lengths mix
// both, and every start offset shows that loads need no alignment.
TEST_F(Fingerprint, OnePassMatchesTheDefinitionForShortLengthsAtEveryAlignment) {
    const Bytes pool = vesk::test::random_bytes(64 + 8, 3);
    for (std::size_t length = 1; length <= 64; ++length) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
            const Bytes bytes(pool.begin() + offset, pool.begin() + offset + length);
            const Expected expected = reference_fingerprint(bytes, {length});
            EXPECT_EQ(one_pass(pool.data() + offset, length), expected);
            EXPECT_EQ(chunked(bytes, {length}), expected);
        }
    }
}

TEST_F(Fingerprint, ChunkingChangesOnlyTheHashesAndOnlyWhenAChunkSplitsAGroup) {
    const Bytes bytes = vesk::test::random_bytes(5000, 17);
    const Expected whole = one_pass(bytes.data(), bytes.size());
    std::mt19937 generator(23);
    for (int round = 0; round < 200; ++round) {
        const bool whole_groups = round % 2 == 0;
        Chunks chunks;
        std::size_t left = bytes.size();
        while (left > 0) {
            std::size_t length = std::uniform_int_distribution<std::size_t>(0, 700)(generator);
            if (whole_groups) length &= ~std::size_t{7};
            length = std::min(length, left);
            chunks.push_back(length);
            left -= length;
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const Expected got = chunked(bytes, chunks);
        EXPECT_EQ(got, reference_fingerprint(bytes, chunks));
        EXPECT_EQ(got.size, whole.size);
        EXPECT_EQ(got.crc, whole.crc);
        if (whole_groups) {
            EXPECT_EQ(got, whole);
        }
    }
}

TEST_F(Fingerprint, ReadsOfOneMebibyteGiveTheOnePassFingerprint) {
    const Bytes bytes = vesk::test::random_bytes(2'500'000, 29);
    const Chunks reads = {1'048'576, 1'048'576, 402'848};
    ASSERT_EQ(std::accumulate(reads.begin(), reads.end(), std::size_t{0}), bytes.size());
    const Expected whole = one_pass(bytes.data(), bytes.size());
    EXPECT_EQ(chunked(bytes, reads), whole);
    EXPECT_EQ(reference_fingerprint(bytes, {bytes.size()}), whole);
}

} // namespace
