// The content fingerprint: every lane code against values pinned from OpenSSL's
// SIPHASH with 1 and 3 rounds (each lane, the combining call and the key
// derivation computed by it, composed as fingerprint.hpp defines), against each
// other over thousands of sizes and alignments, and against a plain composition
// written here from the definition (siphash_test checks SipHash13 itself; zlib
// gives the CRC-32); and the chunked form against the one pass.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cpu_features.hpp"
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
using vesk::FingerprintKeys;
using vesk::Hash128;
using vesk::LaneCode;
using vesk::SipKey;
using vesk::test::Bytes;
using Chunks = std::vector<std::size_t>;

constexpr SipKey key_00_to_0f{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};
const FingerprintKeys keys_00_to_0f = vesk::derive_fingerprint_keys(key_00_to_0f);

/// Every code this processor runs: the AVX2 one only where it has AVX2.
std::vector<LaneCode> available_codes() {
    std::vector<LaneCode> codes{LaneCode::scalar, LaneCode::sse2};
    if (vesk::cpu_has_avx2()) codes.push_back(LaneCode::avx2);
    return codes;
}

const char* name_of(LaneCode code) {
    return code == LaneCode::scalar ? "scalar" : code == LaneCode::sse2 ? "SSE2" : "AVX2";
}

/// SipHash-1-3-128 of a byte string.
Hash128 siphash13_128(const SipKey& key, const Bytes& message) {
    vesk::SipHash13 hash(key, /*wide=*/true);
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) hash.word(vesk::read_le64(message.data() + at));
    std::uint64_t tail = 0;
    for (std::size_t at = whole; at < message.size(); ++at) tail |= std::uint64_t{message[at]} << (8 * (at - whole));
    return hash.finish128(vesk::SipHash13::last_word(tail, message.size()));
}

void append_le64(Bytes& out, std::uint64_t word) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
}

/// The definition, string by string: four lanes of every fourth word, then the
/// size, the lanes' outputs and the tail under the combining key.
ContentFingerprint reference_fingerprint(const FingerprintKeys& keys, const Bytes& bytes) {
    const std::size_t words = bytes.size() / 8;
    Bytes combined;
    append_le64(combined, bytes.size());
    for (unsigned j = 0; j < 4; ++j) {
        Bytes lane;
        for (std::size_t w = j; w < words; w += 4) lane.insert(lane.end(), bytes.begin() + 8 * w, bytes.begin() + 8 * w + 8);
        const Hash128 out = siphash13_128(keys.lane[j], lane);
        append_le64(combined, out.low);
        append_le64(combined, out.high);
    }
    combined.insert(combined.end(), bytes.begin() + 8 * words, bytes.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    return {bytes.size(), crc, siphash13_128(keys.combine, combined)};
}

ContentFingerprint chunked(const FingerprintKeys& keys, const Bytes& bytes, const Chunks& chunks,
                           LaneCode code = vesk::best_lane_code()) {
    vesk::ChunkedFingerprint fingerprint(keys, bytes.size(), code);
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

Bytes counting_bytes(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

class Fingerprint : public testing::Test {
protected:
    static void SetUpTestSuite() { vesk::ensure_crc_tables(); }
};

TEST_F(Fingerprint, KeysAreDerivedFromTheTableKeyAtDistinctLabels) {
    const SipKey expected[5] = {{0x737AF4168C444E9Fu, 0x690995DCB84290AAu},
                                {0xDC2B8F7BC700BE8Bu, 0x7CE8CEC83C29061Bu},
                                {0x77229806CA24D608u, 0xD361D4159A57F681u},
                                {0x6F217C0F27599A9Au, 0x261D37A1799E5304u},
                                {0xE1D1F91483841F79u, 0xEC0672816D06CA3Cu}};
    for (unsigned j = 0; j < 4; ++j) {
        EXPECT_EQ(keys_00_to_0f.lane[j].k0, expected[j].k0) << "lane " << j;
        EXPECT_EQ(keys_00_to_0f.lane[j].k1, expected[j].k1) << "lane " << j;
    }
    EXPECT_EQ(keys_00_to_0f.combine.k0, expected[4].k0);
    EXPECT_EQ(keys_00_to_0f.combine.k1, expected[4].k1);

    const vesk::test::TablePtr table = vesk::test::make_table(0);
    ASSERT_NE(table, nullptr);
    const FingerprintKeys derived = vesk::derive_fingerprint_keys(table->key);
    for (unsigned j = 0; j < 4; ++j) {
        EXPECT_EQ(table->fingerprint_keys.lane[j].k0, derived.lane[j].k0);
        EXPECT_EQ(table->fingerprint_keys.lane[j].k1, derived.lane[j].k1);
    }
    EXPECT_EQ(table->fingerprint_keys.combine.k0, derived.combine.k0);
    EXPECT_EQ(table->fingerprint_keys.combine.k1, derived.combine.k1);
}

// Lengths on each side of a word and of a group, lanes left empty (0, 3, 8) and
// a tail in the combining call; each through every code, in one pass and cut.
TEST_F(Fingerprint, PinnedValuesOnEveryCodeInOnePassAndInPieces) {
    struct Case {
        std::size_t length;
        std::uint32_t crc;
        Hash128 hash;
    };
    const Case cases[] = {
        {0, 0x00000000u, {0xF74794B52308E161u, 0x843395D78669F558u}},
        {3, 0x0854897Fu, {0x22E27068FD142142u, 0x8B2D9B4ED50488A8u}},
        {8, 0x88AA689Fu, {0x926BB965259208EDu, 0x511FBECFFA6E9F04u}},
        {31, 0x4D786D77u, {0xE3C485173BD35D8Cu, 0x1DC02029FD91B145u}},
        {32, 0x91267E8Au, {0x0CD4D1B81E6A88D1u, 0x32EF176DBBC5502Cu}},
        {33, 0xE4908305u, {0xCD2A7FA4E5E6D8A3u, 0x2EA779C18FECE629u}},
        {100, 0x58C932F5u, {0x2247495EEFCD010Au, 0x6A79BB1B5194BF77u}},
        {1000, 0x721746A6u, {0xFBF4EF903CE65FFEu, 0x3E45DD364BBDE4E5u}},
        {4101, 0xFD2EBD58u, {0xB013E312F3D20F9Bu, 0x31E737C1249C8BEAu}},
    };
    for (const Case& c : cases) {
        const Bytes bytes = counting_bytes(c.length);
        const ContentFingerprint expected{c.length, c.crc, c.hash};
        SCOPED_TRACE("length " + std::to_string(c.length));
        EXPECT_EQ(reference_fingerprint(keys_00_to_0f, bytes), expected) << "the reference itself is off";
        EXPECT_EQ(vesk::fingerprint_of(keys_00_to_0f, bytes.data(), bytes.size()), expected) << "the run-time code";
        for (const LaneCode code : available_codes()) {
            SCOPED_TRACE(name_of(code));
            EXPECT_EQ(vesk::fingerprint_of(keys_00_to_0f, bytes.data(), bytes.size(), code), expected);
            for (const Chunks& chunks : {pieces(bytes.size(), {1}), pieces(bytes.size(), {5, 6}),
                                         pieces(bytes.size(), {8, 3}), pieces(bytes.size(), {0, 2, 33})}) {
                EXPECT_EQ(chunked(keys_00_to_0f, bytes, chunks, code), expected) << chunks.size() << " chunks";
            }
        }
    }
}

// Every code against the scalar one over every length up to 1,200 bytes at
// every offset within a group (the vector loads are unaligned), and longer
// lengths at a few offsets; the scalar one against the definition on a share.
TEST_F(Fingerprint, EveryCodeGivesTheScalarBitsOverThousandsOfSizesAndAlignments) {
    const std::vector<LaneCode> codes = available_codes();
    RecordProperty("lane_codes", static_cast<int>(codes.size()));
    std::cout << "[ lane codes ] " << codes.size() << (codes.size() == 3 ? " (AVX2 included)" : " (no AVX2 here)")
              << std::endl;
    const Bytes pool = vesk::test::random_bytes(70'000 + 32, 3);
    const SipKey key{0x0123456789ABCDEFu, 0xFEDCBA9876543210u};
    const FingerprintKeys keys = vesk::derive_fingerprint_keys(key);
    auto check = [&](std::size_t length, std::size_t offset) {
        const std::uint8_t* data = pool.data() + offset;
        const ContentFingerprint scalar = vesk::fingerprint_of(keys, data, length, LaneCode::scalar);
        for (const LaneCode code : codes) {
            const ContentFingerprint other = vesk::fingerprint_of(keys, data, length, code);
            if (other != scalar) {
                ADD_FAILURE() << name_of(code) << " differs at length " << length << ", offset " << offset;
                return false;
            }
        }
        if (length % 97 == 0 && offset % 8 == 5) {
            EXPECT_EQ(scalar, reference_fingerprint(keys, Bytes(data, data + length)))
                << "length " << length << ", offset " << offset;
        }
        return true;
    };
    for (std::size_t length = 0; length <= 1200; ++length) {
        for (std::size_t offset = 0; offset < 32; ++offset) {
            if (!check(length, offset)) return;
        }
    }
    for (std::size_t length = 1201; length <= 70'000; length += 389) {
        for (const std::size_t offset : {0, 1, 13, 31}) {
            if (!check(length, offset)) return;
        }
    }
}

// Short reads cut a streamed file anywhere; the unfinished group is carried
// over, so no cut changes anything, empty chunks included, on any code.
TEST_F(Fingerprint, NoChunkingChangesTheFingerprint) {
    const Bytes bytes = vesk::test::random_bytes(5000, 17);
    const FingerprintKeys keys = vesk::derive_fingerprint_keys({7, 11});
    const ContentFingerprint whole = vesk::fingerprint_of(keys, bytes.data(), bytes.size());
    ASSERT_EQ(whole, reference_fingerprint(keys, bytes));
    std::mt19937 generator(23);
    for (const LaneCode code : available_codes()) {
        for (int round = 0; round < 100; ++round) {
            Chunks chunks;
            std::size_t left = bytes.size();
            while (left > 0) {
                const std::size_t longest = round % 2 == 0 ? 40 : 700;
                chunks.push_back(std::min(std::uniform_int_distribution<std::size_t>(0, longest)(generator), left));
                left -= chunks.back();
            }
            SCOPED_TRACE(std::string(name_of(code)) + ", round " + std::to_string(round));
            EXPECT_EQ(chunked(keys, bytes, chunks, code), whole);
        }
    }
}

TEST_F(Fingerprint, OneTableGivesOneFingerprintInOnePieceInMebibytesAndInShortOddPieces) {
    const vesk::test::TablePtr table = vesk::test::make_table(0);
    ASSERT_NE(table, nullptr);
    const FingerprintKeys& keys = table->fingerprint_keys;
    const Bytes bytes = vesk::test::random_bytes(2'500'000, 29);
    const ContentFingerprint whole = vesk::fingerprint_of(keys, bytes.data(), bytes.size());
    EXPECT_EQ(whole, reference_fingerprint(keys, bytes));
    EXPECT_EQ(chunked(keys, bytes, {bytes.size()}), whole);
    EXPECT_EQ(chunked(keys, bytes, pieces(bytes.size(), {1'048'576})), whole);
    EXPECT_EQ(chunked(keys, bytes, pieces(bytes.size(), {1'048'576, 4093, 1'048'576, 1})), whole);
    EXPECT_EQ(chunked(keys, bytes, pieces(bytes.size(), {4093, 7, 65'535, 3, 1'048'573})), whole);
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
    for (const FingerprintKeys& keys : {keys_00_to_0f, table->fingerprint_keys}) {
        const ContentFingerprint a = vesk::fingerprint_of(keys, first.data(), first.size());
        const ContentFingerprint b = vesk::fingerprint_of(keys, second.data(), second.size());
        EXPECT_EQ(a.crc, b.crc);
        EXPECT_NE(a.hash.low, b.hash.low);
        EXPECT_NE(a.hash.high, b.hash.high);
    }
}

} // namespace
