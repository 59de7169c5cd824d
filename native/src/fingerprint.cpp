/*
 * Feeds a byte stream to the CRC-32 and the hash lanes in groups of 32 bytes, then combines the
 * lane outputs into one fingerprint. Whole groups go from the chunk to the lane code picked at
 * construction, while a partial group waits in pending_. How full pending_ is follows from folded_
 * modulo 32, so the two must change together. Finishing works on copies and leaves the running
 * state as it was.
 */
#include "fingerprint.hpp"

#include <cstring>

#include "cpu_features.hpp"
#include "fingerprint_lanes.hpp"
#include "little_endian.hpp"

namespace vesk {
namespace {

// Gathers column j of the register-by-register table. No length travels with it, so result() has
// to derive each lane's length from folded_.
FingerprintHash lane_hash(const LaneStates& lanes, unsigned j) noexcept {
    return FingerprintHash(SipState{lanes.v[0][j], lanes.v[1][j], lanes.v[2][j], lanes.v[3][j]});
}

void store_lane(LaneStates& lanes, unsigned j, const FingerprintHash& hash) noexcept {
    const SipState s = hash.state();
    lanes.v[0][j] = s.v0;
    lanes.v[1][j] = s.v1;
    lanes.v[2][j] = s.v2;
    lanes.v[3][j] = s.v3;
}

void fold_lane_groups(LaneCode code, LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                      std::uint64_t groups) noexcept {
    if (groups == 0) {
        return;
    }
    switch (code) {
    case LaneCode::avx2:
        fold_lane_groups_avx2(lanes, crc, data, groups);
        return;
    case LaneCode::sse2:
        fold_lane_groups_sse2(lanes, crc, data, groups);
        return;
    case LaneCode::scalar:
        break;
    }
    fold_lane_groups_scalar(lanes, crc, data, groups);
}

} // namespace

LaneCode best_lane_code() noexcept { return cpu_has_avx2() ? LaneCode::avx2 : LaneCode::sse2; }

void fold_lane_groups_scalar(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                             std::uint64_t groups) noexcept {
    // The lanes live in these local objects during the loop; the caller's table is stale until
    // they are written back below.
    FingerprintHash lane[fingerprint_lanes] = {lane_hash(lanes, 0), lane_hash(lanes, 1), lane_hash(lanes, 2),
                                               lane_hash(lanes, 3)};
    crc = crc32_over_groups(crc, data, groups, [&](const std::uint8_t* group) {
        for (unsigned j = 0; j < fingerprint_lanes; ++j) lane[j].word(read_le64(group + 8 * j));
    });
    for (unsigned j = 0; j < fingerprint_lanes; ++j) store_lane(lanes, j, lane[j]);
}

ChunkedFingerprint::ChunkedFingerprint(const FingerprintKeys& keys, std::uint64_t expected_size,
                                       LaneCode code) noexcept
    : lanes_{}, combiner_(keys.combine, /*wide=*/true), size_(expected_size), code_(code), pending_{} {
    for (unsigned j = 0; j < fingerprint_lanes; ++j) store_lane(lanes_, j, FingerprintHash(keys.lane[j], true));
    // The size must go in before any lane output, since the hash depends on word order.
    combiner_.word(expected_size);
}

void ChunkedFingerprint::fold(const std::uint8_t* chunk, std::uint64_t length) noexcept {
    if (length == 0) {
        return; // chunk may be null then, and memcpy must not see it
    }
    // Taken before folded_ advances, as it describes the bytes already waiting. With 20 waiting
    // and a chunk of 50, 12 complete the group, 32 are folded directly and 6 are left over, which
    // matches 70 % 32.
    const unsigned pending = static_cast<unsigned>(folded_ % lane_group_bytes);
    folded_ += length;
    if (pending != 0) {
        // Complete the group that an earlier chunk began.
        const unsigned taken = length < lane_group_bytes - pending ? static_cast<unsigned>(length)
                                                                   : lane_group_bytes - pending;
        std::memcpy(pending_ + pending, chunk, taken);
        if (pending + taken < lane_group_bytes) {
            return;
        }
        // This group precedes the rest of the chunk in the stream, so it has to be folded first.
        fold_lane_groups(code_, lanes_, crc_register_, pending_, 1);
        chunk += taken;
        length -= taken;
    }
    const std::uint64_t groups = length / lane_group_bytes;
    fold_lane_groups(code_, lanes_, crc_register_, chunk, groups);
    chunk += groups * lane_group_bytes;
    if (const std::uint64_t rest = length % lane_group_bytes; rest != 0) {
        // Nothing is waiting here any more, so the leftover starts at the front.
        std::memcpy(pending_, chunk, rest);
    }
}

ContentFingerprint ChunkedFingerprint::result() const noexcept {
    const unsigned pending = static_cast<unsigned>(folded_ % lane_group_bytes);
    const std::uint32_t crc = ~crc32_update(crc_register_, pending_, pending);
    // The unfinished group's whole words go to the first lanes, in turn.
    const unsigned words = pending / 8;
    const std::uint64_t groups = folded_ / lane_group_bytes;
    FingerprintHash combiner = combiner_;
    for (unsigned j = 0; j < fingerprint_lanes; ++j) {
        FingerprintHash lane = lane_hash(lanes_, j);
        // With 45 bytes folded, one group is done and 13 bytes wait: lane 0 gets a second word and
        // hashes 16 bytes, the other lanes 8, and 5 tail bytes go to the combiner, whose input is
        // 8 + 64 + 5 = 77 bytes long.
        std::uint64_t lane_words = groups;
        if (j < words) {
            lane.word(read_le64(pending_ + 8 * j));
            ++lane_words;
        }
        const Hash128 out = lane.finish128(FingerprintHash::last_word(0, 8 * lane_words));
        combiner.word(out.low);
        combiner.word(out.high);
    }
    std::uint64_t tail = 0;
    for (unsigned k = 0; k < pending % 8; ++k) tail |= std::uint64_t{pending_[8 * words + k]} << (8 * k);
    const std::uint64_t combined_length = 8 + 16 * fingerprint_lanes + pending % 8;
    return {size_, crc, combiner.finish128(FingerprintHash::last_word(tail, combined_length))};
}

} // namespace vesk
