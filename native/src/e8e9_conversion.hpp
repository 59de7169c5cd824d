// The E8/E9 conversion shared by the x86 and the PE-aware branch filters.
//
// A CALL (opcode 0xE8) or JMP (0xE9) is followed by a 32-bit displacement that
// counts from the end of the instruction. Encoding adds that end's position,
// origin + pos + 5 (modulo 2^32), so that every call to one target carries the
// same four bytes and compresses better; decoding subtracts it again. This is
// the classic branch-call-jump (BCJ) method.
//
// The scan starts at the first byte, converts every 0xE8/0xE9 found at a visited
// position whatever follows it, steps over the four displacement bytes, and
// never visits the last four bytes. The byte at a visited position is never
// changed, so decoding visits exactly the positions that encoding visited and
// restores every buffer. Reentrant: no state, no allocation.
#pragma once

#include <cstdint>

#include "cpu_features.hpp"

namespace vesk {

enum class BranchDirection { encode, decode };

/// Converts data[0, length) in place as if data[0] stood at image position
/// `origin`. Nothing is read when length < 5.
void e8e9_convert(std::uint8_t* data, std::uint64_t length, std::uint32_t origin,
                  BranchDirection direction) noexcept;

/// The same with the scan of one instruction set, which must be available
/// here; for tests and benchmarks that compare them.
void e8e9_convert(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t origin,
                  BranchDirection direction) noexcept;

/// Called with the position of each opcode the conversion would convert;
/// returning false ends the scan.
using BranchVisitor = bool (*)(void* context, std::uint64_t opcode_position) noexcept;

/// Reads data[0, length) the way e8e9_convert would and calls `visit` for each
/// opcode position below `limit` that it would convert, in order, changing
/// nothing. Returns false when `visit` ended the scan.
bool e8e9_for_each_branch(const std::uint8_t* data, std::uint64_t length, std::uint64_t limit,
                          BranchVisitor visit, void* context) noexcept;

} // namespace vesk
