// The x86 branch filter and the E8/E9 conversion beneath it.
#include <gtest/gtest.h>

#include <random>

#include "e8e9_conversion.hpp"
#include "support/filter_reference.hpp"
#include "support/test_support.hpp"
#include "support/vector_isas.hpp"
#include "vesk_native.h"

namespace {

using vesk::BranchDirection;
using vesk::VectorIsa;
using vesk::test::available_isas;
using vesk::test::Bytes;
using vesk::test::isa_name;

// One buffer before and after encoding. Decoding `encoded` with the same start_offset must give
// `input` back, so each row tests both directions.
struct X86Case {
    const char* what;
    Bytes input;
    std::uint32_t start_offset;
    Bytes encoded;
};

// Places an instruction at a chosen position, since the position is part of the sum. A call at
// 0x10 with start 0x1000 gains 0x1000 + 0x10 + 5 = 0x1015, stored as 15 10 00 00.
Bytes zeros_then(std::size_t zeros, const Bytes& tail) {
    Bytes bytes(zeros + tail.size(), 0);
    std::copy(tail.begin(), tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(zeros));
    return bytes;
}

TEST(X86Filter, WorkedExamplesEncodeAndDecode) {
    // Encoding adds start_offset + position + 5 to the displacement, modulo 2^32. With start
    // 0xFFFFFFFF and displacement 0x10 the sum is 0x14. In the ten-byte row the E9 at 1 gains 6,
    // and the walk goes on at 6, past the last position 10 - 5 = 5, so the E8 there stays.
    const X86Case cases[] = {
        {"four bytes are too short", {0xE8, 0x01, 0x02, 0x03}, 0, {0xE8, 0x01, 0x02, 0x03}},
        {"five bytes: adds start_offset + 5", {0xE8, 0x10, 0x00, 0x00, 0x00}, 0x100, {0xE8, 0x15, 0x01, 0x00, 0x00}},
        {"call at 0x10 with start 0x1000", zeros_then(0x10, {0xE8, 0, 0, 0, 0}), 0x1000,
         zeros_then(0x10, {0xE8, 0x15, 0x10, 0x00, 0x00})},
        {"the sum wraps at start 0xFFFFFFFF", {0xE8, 0x10, 0x00, 0x00, 0x00}, 0xFFFFFFFFu,
         {0xE8, 0x14, 0x00, 0x00, 0x00}},
        {"a displacement wraps too", {0xE8, 0xFE, 0xFF, 0xFF, 0xFF}, 0, {0xE8, 0x03, 0x00, 0x00, 0x00}},
        {"jump back to the start becomes 0", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, 0, {0xE9, 0x00, 0x00, 0x00, 0x00}},
        {"E8 E8: the second is the first's displacement", {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00}, 0,
         {0xE8, 0xED, 0x00, 0x00, 0x00, 0x00}},
        {"opcodes in the last four bytes stay", {0x90, 0x90, 0xE8, 0x01, 0x02, 0x03}, 0,
         {0x90, 0x90, 0xE8, 0x01, 0x02, 0x03}},
        {"the last visited position is length - 5", {0x90, 0xE9, 0, 0, 0, 0, 0xE8, 0, 0, 0}, 0,
         {0x90, 0xE9, 0x06, 0, 0, 0, 0xE8, 0, 0, 0}},
        {"other opcodes are left alone", {0x0F, 0x84, 0, 0, 0, 0, 0xEB, 0x00, 0xE7, 0xEA, 0, 0, 0, 0}, 0,
         {0x0F, 0x84, 0, 0, 0, 0, 0xEB, 0x00, 0xE7, 0xEA, 0, 0, 0, 0}},
        {"every opcode converts, whatever the displacement", {0xE8, 0x00, 0x00, 0x00, 0x80, 0xE8, 0, 0, 0, 0}, 0,
         {0xE8, 0x05, 0x00, 0x00, 0x80, 0xE8, 0x0A, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.input;
        bcj_x86_forward(bytes.data(), bytes.size(), c.start_offset);
        EXPECT_EQ(bytes, c.encoded);
        // Decoding finds the same branches because encoding leaves the opcodes in place, and both
        // directions skip the four displacement bytes, whatever values those now hold.
        bcj_x86_reverse(bytes.data(), bytes.size(), c.start_offset);
        EXPECT_EQ(bytes, c.input);
    }
}

TEST(X86Filter, ShortBuffersAreNotRead) {
    // Lengths below 5 cannot hold an opcode and its displacement, so the filter must return before
    // touching the pointer; null would fault on any access.
    bcj_x86_forward(nullptr, 0, 0);
    bcj_x86_reverse(nullptr, 4, 0);
}

TEST(X86Filter, IsNotIdempotent) {
    const Bytes input = {0xE8, 0, 0, 0, 0};
    Bytes bytes = input;
    bcj_x86_reverse(bytes.data(), bytes.size(), 0);
    bcj_x86_reverse(bytes.data(), bytes.size(), 0);
    // Each pass subtracts 0 + 5, so two passes take 0 to -10, which is 0xFFFFFFF6.
    EXPECT_EQ(bytes, (Bytes{0xE8, 0xF6, 0xFF, 0xFF, 0xFF}));
}

/// Random bytes in which about one byte in `one_in` is an 0xE8 or 0xE9, so that
/// branches follow each other closely, straddle vector blocks and the buffer's end.
Bytes branchy_bytes(std::size_t size, std::uint32_t seed, unsigned one_in) {
    // The generator is seeded by the caller, so a failing buffer can be made again. one_in must
    // not be 0, as it divides below; 1 makes every byte a branch opcode.
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) {
        const auto r = generator();
        // Bit 16 picks between E8 and E9. The other bytes take the top eight bits as they come and
        // may be E8 or E9 by chance as well.
        byte = (r % one_in == 0) ? static_cast<std::uint8_t>(0xE8 | (r >> 16 & 1)) : static_cast<std::uint8_t>(r >> 24);
    }
    return bytes;
}

TEST(E8E9Conversion, VectorScansMatchTheByteLoopAtEveryAlignmentAndLength) {
    // Up to 600 bytes: several 128-byte steps of the vector scans, and every tail.
    const Bytes pool = branchy_bytes(600 + 64, 3, 3);
    for (VectorIsa isa : available_isas()) {
        SCOPED_TRACE(isa_name(isa));
        for (std::size_t misalign = 0; misalign < 64; misalign += 3) {
            // The furthest slice ends at 63 + 600 = 663 in a pool of 664 bytes, so at least one
            // byte always lies behind it to show an overrun.
            for (std::size_t length = 0; length <= 600; ++length) {
                SCOPED_TRACE(testing::Message() << "misalign " << misalign << " length " << length);
                // Decoding runs on the raw pool bytes, not on encoded ones: both directions are
                // defined for any input and must match the reference there too.
                for (BranchDirection direction : {BranchDirection::encode, BranchDirection::decode}) {
                    Bytes expected(pool.begin() + misalign, pool.begin() + misalign + length);
                    // The vector code works at `misalign` inside a larger buffer whose other bytes must stay.
                    Bytes actual = pool;
                    // The origin moves with the slice, so a given pool byte has the same address
                    // at every misalignment.
                    const auto origin = static_cast<std::uint32_t>(0x401000u + misalign);
                    vesk::test::reference_e8e9(expected.data(), length, origin, direction == BranchDirection::encode);
                    vesk::e8e9_convert(isa, actual.data() + misalign, length, origin, direction);
                    // Three comparisons: the slice against the reference, then the bytes before
                    // and behind it against the untouched pool.
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin() + misalign));
                    ASSERT_TRUE(std::equal(pool.begin(), pool.begin() + misalign, actual.begin()));
                    ASSERT_TRUE(std::equal(pool.begin() + misalign + length, pool.end(),
                                           actual.begin() + misalign + length));
                }
            }
        }
    }
}

TEST(E8E9Conversion, VectorScansMatchTheByteLoopOnLargeBuffersOfEveryDensity) {
    for (unsigned one_in : {1u, 2u, 5u, 50u, 100000u}) {
        const Bytes input = branchy_bytes((1 << 20) + 37, one_in, one_in);
        Bytes expected = input;
        // With this origin the address passes 2^32 about 0x1000 bytes in, so nearly all of the
        // buffer is converted with wrapped sums.
        vesk::test::reference_e8e9(expected.data(), expected.size(), 0xFFFFF000u, true);
        for (VectorIsa isa : available_isas()) {
            SCOPED_TRACE(testing::Message() << isa_name(isa) << " one in " << one_in);
            Bytes actual = input;
            vesk::e8e9_convert(isa, actual.data(), actual.size(), 0xFFFFF000u, BranchDirection::encode);
            EXPECT_EQ(actual, expected);
            vesk::e8e9_convert(isa, actual.data(), actual.size(), 0xFFFFF000u, BranchDirection::decode);
            EXPECT_EQ(actual, input);
        }
    }
}

TEST(X86Filter, RandomBuffersRoundTrip) {
    std::mt19937 generator(17);
    const auto next = [&generator] { return static_cast<std::uint32_t>(generator()); };
    for (int round = 0; round < 200; ++round) {
        const std::size_t length = next() % 5000;
        const std::uint32_t start_offset = next();
        // The 1 + keeps one_in between 1 and 40, never 0.
        const Bytes input = branchy_bytes(length, next(), 1 + next() % 40);
        Bytes bytes = input;
        bcj_x86_forward(bytes.data(), bytes.size(), start_offset);
        Bytes expected = input;
        vesk::test::reference_e8e9(expected.data(), expected.size(), start_offset, true);
        ASSERT_EQ(bytes, expected) << "round " << round;
        bcj_x86_reverse(bytes.data(), bytes.size(), start_offset);
        ASSERT_EQ(bytes, input) << "round " << round;
    }
}

TEST(E8E9Conversion, ForEachBranchVisitsTheConvertedOpcodesBelowTheLimit) {
    // The E8 at 1 is part of the first branch's displacement, and the one at 16 lies past the last
    // possible position, 19 - 5 = 14. That leaves 0, 6 and 11.
    const Bytes bytes = {0xE8, 0xE8, 0, 0, 0, 0x90, 0xE9, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0, 0xE8, 0, 0};
    struct Seen {
        std::vector<std::uint64_t> positions;
    } seen;
    // The callback captures nothing and reaches its vector through the context pointer. Returning
    // true asks for the next branch.
    const auto record = [](void* context, std::uint64_t position) noexcept {
        static_cast<Seen*>(context)->positions.push_back(position);
        return true;
    };
    EXPECT_TRUE(vesk::e8e9_for_each_branch(bytes.data(), bytes.size(), ~0ull, record, &seen));
    EXPECT_EQ(seen.positions, (std::vector<std::uint64_t>{0, 6, 11}));
    seen.positions.clear();
    // The limit is exclusive: the branch at 11 is not reported.
    EXPECT_TRUE(vesk::e8e9_for_each_branch(bytes.data(), bytes.size(), 11, record, &seen));
    EXPECT_EQ(seen.positions, (std::vector<std::uint64_t>{0, 6}));
    // A callback that returns false ends the walk, and the walk's own result then turns false.
    const auto stop = [](void*, std::uint64_t) noexcept { return false; };
    EXPECT_FALSE(vesk::e8e9_for_each_branch(bytes.data(), bytes.size(), ~0ull, stop, nullptr));
}

} // namespace
