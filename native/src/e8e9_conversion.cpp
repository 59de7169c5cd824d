#include "e8e9_conversion.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "little_endian.hpp"

namespace vesk {
namespace {

/// Positions examined per step of the vector scans, one bit each in a mask.
constexpr std::uint64_t block_width = 64;
/// An opcode byte and its displacement.
constexpr std::uint64_t branch_size = 5;

constexpr bool is_branch_opcode(std::uint8_t byte) { return (byte & 0xFE) == 0xE8; }

/// Used by the vector scans for each block: `candidates` has a bit for every
/// 0xE8/0xE9 among the 64 bytes at `block`, read before the branches in front of
/// them were converted. Converting a branch changes only the four bytes after
/// it, which are skipped, so every bit that counts is still true. `next` is the
/// first position that may still be an opcode; it can lie up to four bytes into
/// this block.
template <class Visit>
[[gnu::always_inline]] inline bool visit_block(std::uint64_t candidates, std::uint64_t block, std::uint64_t& next,
                                               Visit& visit) {
    if (next > block) {
        candidates &= ~std::uint64_t{0} << (next - block);
    }
    while (candidates != 0) {
        const int bit = std::countr_zero(candidates);
        const std::uint64_t position = block + static_cast<std::uint64_t>(bit);
        if (!visit(position)) {
            return false;
        }
        next = position + branch_size;
        candidates &= ~(std::uint64_t{0x1F} << bit);
    }
    return true;
}

/// The byte loop, for the positions after the last whole step of a vector scan.
template <class Visit>
bool scan_bytes(const std::uint8_t* data, std::uint64_t position, std::uint64_t end, Visit& visit) {
    while (position < end) {
        if (is_branch_opcode(data[position])) {
            if (!visit(position)) {
                return false;
            }
            position += branch_size;
        } else {
            ++position;
        }
    }
    return true;
}

// The vector scans. Each finds the candidates of the next 128 bytes before it
// converts the branches among the current ones: a load that follows those
// 4-byte stores in program order would wait on them, as the processor learns
// that it sometimes overlaps one. The bytes read early that a conversion then
// changes lie inside a displacement, where `next` skips them anyway. The scans
// cover the opcode positions [0, end), and their loads stay below end, which
// is four bytes short of the buffer's end.

constexpr std::uint64_t scan_step = 2 * block_width;

inline std::uint64_t candidates_sse2(const std::uint8_t* at) {
    const __m128i low_bit_clear = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i call_opcode = _mm_set1_epi8(static_cast<char>(0xE8));
    std::uint64_t candidates = 0;
    for (int part = 0; part < 4; ++part) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * part));
        const auto bits = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, low_bit_clear), call_opcode)));
        candidates |= std::uint64_t{bits} << (16 * part);
    }
    return candidates;
}

/// One vector scan over [0, end), with `candidates` giving the mask of a 64-byte
/// block. Always inlined, so that each instruction set's scan is compiled for it.
template <std::uint64_t (*candidates)(const std::uint8_t*), class Visit>
[[gnu::always_inline]] inline bool scan_blocks(const std::uint8_t* data, std::uint64_t end, Visit& visit) {
    std::uint64_t next = 0;
    std::uint64_t block = 0;
    if (end >= scan_step) {
        std::uint64_t low = candidates(data);
        std::uint64_t high = candidates(data + block_width);
        for (; block + 2 * scan_step <= end; block += scan_step) {
            const std::uint64_t next_low = candidates(data + block + scan_step);
            const std::uint64_t next_high = candidates(data + block + scan_step + block_width);
            if ((low | high) != 0 &&
                (!visit_block(low, block, next, visit) || !visit_block(high, block + block_width, next, visit))) {
                return false;
            }
            low = next_low;
            high = next_high;
        }
        if (!visit_block(low, block, next, visit) || !visit_block(high, block + block_width, next, visit)) {
            return false;
        }
        block += scan_step;
    }
    return scan_bytes(data, std::max(block, next), end, visit);
}

template <class Visit>
bool scan_sse2(const std::uint8_t* data, std::uint64_t end, Visit& visit) {
    return scan_blocks<candidates_sse2>(data, end, visit);
}

[[gnu::target("avx2")]] inline std::uint64_t candidates_avx2(const std::uint8_t* at) {
    const __m256i low_bit_clear = _mm256_set1_epi8(static_cast<char>(0xFE));
    const __m256i call_opcode = _mm256_set1_epi8(static_cast<char>(0xE8));
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    const auto low_bits = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(low, low_bit_clear), call_opcode)));
    const auto high_bits = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(high, low_bit_clear), call_opcode)));
    return low_bits | std::uint64_t{high_bits} << 32;
}

template <class Visit>
[[gnu::target("avx2")]] bool scan_avx2(const std::uint8_t* data, std::uint64_t end, Visit& visit) {
    return scan_blocks<candidates_avx2>(data, end, visit);
}

template <class Visit>
bool scan(VectorIsa isa, const std::uint8_t* data, std::uint64_t end, Visit& visit) {
    return isa == VectorIsa::avx2 ? scan_avx2(data, end, visit) : scan_sse2(data, end, visit);
}

/// Rewrites one displacement. Encoding and decoding differ only in the sign.
template <BranchDirection direction>
struct ConvertBranch {
    std::uint8_t* data;
    std::uint32_t origin;

    bool operator()(std::uint64_t position) const {
        std::uint8_t* displacement = data + position + 1;
        // Only the low 32 bits of the position count: the sum wraps modulo 2^32.
        const std::uint32_t instruction_end = origin + static_cast<std::uint32_t>(position) + 5u;
        const std::uint32_t value = read_le32(displacement);
        write_le32(displacement,
                   direction == BranchDirection::encode ? value + instruction_end : value - instruction_end);
        return true;
    }
};

struct CallVisitor {
    BranchVisitor visit;
    void* context;

    bool operator()(std::uint64_t position) const { return visit(context, position); }
};

} // namespace

void e8e9_convert(VectorIsa isa, std::uint8_t* data, std::uint64_t length, std::uint32_t origin,
                  BranchDirection direction) noexcept {
    if (length < branch_size) {
        return;
    }
    const std::uint64_t end = length - (branch_size - 1);
    if (direction == BranchDirection::encode) {
        ConvertBranch<BranchDirection::encode> convert{data, origin};
        scan(isa, data, end, convert);
    } else {
        ConvertBranch<BranchDirection::decode> convert{data, origin};
        scan(isa, data, end, convert);
    }
}

void e8e9_convert(std::uint8_t* data, std::uint64_t length, std::uint32_t origin,
                  BranchDirection direction) noexcept {
    e8e9_convert(best_vector_isa(), data, length, origin, direction);
}

bool e8e9_for_each_branch(const std::uint8_t* data, std::uint64_t length, std::uint64_t limit,
                          BranchVisitor visit, void* context) noexcept {
    if (length < branch_size) {
        return true;
    }
    CallVisitor call{visit, context};
    return scan(best_vector_isa(), data, std::min(length - (branch_size - 1), limit), call);
}

} // namespace vesk
