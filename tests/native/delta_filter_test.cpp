// The delta filter, its vector paths against the byte loops.
#include <gtest/gtest.h>

#include <random>

#include "delta.hpp"
#include "support/filter_reference.hpp"
#include "support/test_support.hpp"
#include "support/vector_isas.hpp"
#include "vesk_native.h"

namespace {

using vesk::VectorIsa;
using vesk::test::available_isas;
using vesk::test::Bytes;
using vesk::test::isa_name;

// One worked example: `encoded` is what the forward filter must make of `input` at `distance`, and
// the reverse filter must turn it back into `input`.
struct DeltaCase {
    const char* what;
    Bytes input;
    std::uint32_t distance;
    Bytes encoded;
};

TEST(DeltaFilter, WorkedExamplesEncodeAndDecode) {
    // Each byte past the first `distance` ones becomes its difference from the original byte
    // `distance` places earlier, not from the encoded one. At distance 2, 0x13 is stored as 0x13 -
    // 0x11 = 0x02, although 0x11 itself was already encoded as 0x01. In the wrapping case 0x02 -
    // 0x05 is -3, kept as 0xFD.
    const DeltaCase cases[] = {
        {"distance 1", {0x01, 0x03, 0x06}, 1, {0x01, 0x02, 0x03}},
        {"differences wrap modulo 256", {0x05, 0x02}, 1, {0x05, 0xFD}},
        {"distance 2", {0x10, 0x20, 0x11, 0x22, 0x13}, 2, {0x10, 0x20, 0x01, 0x02, 0x02}},
        {"distance 0 changes nothing", {0x01, 0x03, 0x06}, 0, {0x01, 0x03, 0x06}},
        {"length equal to distance changes nothing", {0x01, 0x03, 0x06}, 3, {0x01, 0x03, 0x06}},
        {"distance beyond the length changes nothing", {0x01, 0x03}, 0xFFFFFFFFu, {0x01, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.input;
        // Both calls work in place, so the reverse call starts from the forward call's output.
        delta_forward(bytes.data(), bytes.size(), c.distance);
        EXPECT_EQ(bytes, c.encoded);
        delta_reverse(bytes.data(), bytes.size(), c.distance);
        EXPECT_EQ(bytes, c.input);
    }
}

// A distance of 0, or one that reaches the length, leaves no byte with a predecessor. The pointer
// must then stay untouched even with a nonzero length, which the null pointers here would expose
// as a crash.
TEST(DeltaFilter, NothingIsReadWhenNothingIsToDo) {
    delta_forward(nullptr, 0, 1);
    delta_reverse(nullptr, 5, 0);
    delta_forward(nullptr, 7, 7);
    delta_reverse(nullptr, 7, 8);
}

/// Lengths around the places where the code changes strategy: the distance,
/// twice it (a whole row), vector widths, and a few that are none of these.
std::vector<std::size_t> lengths_for(std::uint32_t distance) {
    std::vector<std::size_t> lengths = {0, 1, 31, 32, 33, 100, 4099};
    for (std::size_t multiple : {1u, 2u, 3u, 7u}) {
        for (int nudge : {-1, 0, 1}) {
            // A nudge of -1 is added in unsigned arithmetic and wraps back to the right value as
            // long as `distance` is at least 1: distance 1 gives length 0. Small distances repeat
            // some lengths, which only repeats a check.
            lengths.push_back(distance * multiple + nudge);
        }
    }
    return lengths;
}

TEST(DeltaFilter, EveryDistanceUpTo300MatchesTheByteLoopsAndRoundTrips) {
    // The longest slice taken below is 4099 bytes from offset 31, well within these 8464 bytes.
    const Bytes pool = vesk::test::random_bytes(4 * 300 * 7 + 64, 99);
    for (VectorIsa isa : available_isas()) {
        for (std::uint32_t distance = 1; distance <= 300; ++distance) {
            for (std::size_t length : lengths_for(distance)) {
                SCOPED_TRACE(testing::Message() << isa_name(isa) << " distance " << distance << " length " << length);
                // This varies which pool bytes are used. The slice is copied into its own vector,
                // so buffer addresses are varied by the next test instead.
                const std::size_t misalign = (distance + length) % 32;
                const Bytes input(pool.begin() + misalign, pool.begin() + misalign + length);
                Bytes expected = input;
                vesk::test::reference_delta_forward(expected.data(), expected.size(), distance);
                Bytes bytes = input;
                vesk::delta_encode(isa, bytes.data(), bytes.size(), distance);
                ASSERT_EQ(bytes, expected);
                vesk::delta_decode(isa, bytes.data(), bytes.size(), distance);
                ASSERT_EQ(bytes, input);
                // Decoding bytes that no encoder produced, against the byte loop.
                Bytes decoded = input;
                expected = input;
                vesk::test::reference_delta_reverse(expected.data(), expected.size(), distance);
                vesk::delta_decode(isa, decoded.data(), decoded.size(), distance);
                ASSERT_EQ(decoded, expected);
            }
        }
    }
}

TEST(DeltaFilter, VectorPathsStayInsideTheBufferAtEveryAlignment) {
    // The filtered range ends at byte 731 at the latest, so untouched pool bytes always follow it.
    const Bytes pool = vesk::test::random_bytes(1024, 5);
    for (VectorIsa isa : available_isas()) {
        for (std::uint32_t distance : {1u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 129u, 257u}) {
            for (std::size_t misalign = 0; misalign < 32; ++misalign) {
                SCOPED_TRACE(testing::Message() << "distance " << distance << " misalign " << misalign);
                const std::size_t length = 700;
                Bytes expected = pool;
                vesk::test::reference_delta_reverse(expected.data() + misalign, length, distance);
                Bytes actual = pool;
                vesk::delta_decode(isa, actual.data() + misalign, length, distance);
                // Comparing the whole pool, not just the 700 filtered bytes, also catches a
                // changed byte before or after the range.
                ASSERT_EQ(actual, expected);
                expected = pool;
                vesk::test::reference_delta_forward(expected.data() + misalign, length, distance);
                actual = pool;
                vesk::delta_encode(isa, actual.data() + misalign, length, distance);
                ASSERT_EQ(actual, expected);
            }
        }
    }
}

TEST(DeltaFilter, LargeBuffersRoundTripThroughTheExports) {
    // The 3 extra bytes keep the length from being a multiple of any distance below except 1. At
    // distance 1 << 22 they are the only bytes that get encoded.
    const Bytes input = vesk::test::random_bytes((4 << 20) + 3, 8);
    for (std::uint32_t distance : {1u, 2u, 4u, 7u, 8u, 16u, 24u, 64u, 256u, 4096u, 65536u, 1u << 22}) {
        SCOPED_TRACE(distance);
        Bytes bytes = input;
        delta_forward(bytes.data(), bytes.size(), distance);
        Bytes expected = input;
        vesk::test::reference_delta_forward(expected.data(), expected.size(), distance);
        // Checked before decoding, since a round trip alone would also pass if both directions
        // shared a mistake.
        ASSERT_EQ(bytes, expected);
        delta_reverse(bytes.data(), bytes.size(), distance);
        ASSERT_EQ(bytes, input);
    }
}

} // namespace
