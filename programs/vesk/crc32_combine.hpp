// Joining the CRC-32s of two adjacent runs of bytes into that of the whole,
// so that a file read in parts on several threads is checked against one
// CRC-32 taken of it whole.
#pragma once

#include <cstdint>

namespace vesk::cli {

/// The CRC-32 (as fast_crc32 gives it) of A followed by B, from `first`, the
/// CRC-32 of A, `second`, that of B, and B's length in bytes.
std::uint32_t combined_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_length);

} // namespace vesk::cli
