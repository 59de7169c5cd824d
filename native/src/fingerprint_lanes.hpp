// The fingerprint's hot loop in each lane code: `groups` whole 32-byte groups
// at `data` (any alignment) step the CRC-32 register four blocks and each lane
// one word. The CRC-32's chain of table loads keeps the integer units while the
// lanes' rounds run beside it, on the vector units where the code has them.
#pragma once

#include <cstdint>

#include "fingerprint.hpp"

namespace vesk {

/// The definition: four scalar SipHash states.
void fold_lane_groups_scalar(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                             std::uint64_t groups) noexcept;
/// Two lanes to an SSE2 register.
void fold_lane_groups_sse2(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                           std::uint64_t groups) noexcept;
/// All four lanes in one AVX2 register; only where cpu_has_avx2().
void fold_lane_groups_avx2(LaneStates& lanes, std::uint32_t& crc, const std::uint8_t* data,
                           std::uint64_t groups) noexcept;

/// The CRC-32 over `groups` groups, as crc32_update steps it, with `step_lanes`
/// called once a group on the group's start between the block steps.
template <class StepLanes>
inline std::uint32_t crc32_over_groups(std::uint32_t crc, const std::uint8_t* data, std::uint64_t groups,
                                       StepLanes step_lanes) noexcept {
    // The CRC-32 carries from block to block as crc32_update does (crc32.hpp).
    std::uint64_t carried = crc32_carry_start(crc, data);
    for (;; data += lane_group_bytes) {
        step_lanes(data);
        carried = crc32_carry_step(carried, data);
        carried = crc32_carry_step(carried, data + 8);
        carried = crc32_carry_step(carried, data + 16);
        if (--groups == 0) {
            return crc32_carry_end(carried, data + 24);
        }
        carried = crc32_carry_step(carried, data + 24);
    }
}

} // namespace vesk
