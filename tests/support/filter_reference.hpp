// The filters as plain byte loops, written straight from their rules: the
// references that the library's vector code is compared with in the tests, the
// fuzz targets and the benchmarks. Slow on purpose; never used by the library.
#pragma once

#include <cstdint>
#include <cstring>

namespace vesk::test {

inline std::uint32_t reference_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline void reference_put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

/// The E8/E9 conversion, one position at a time.
inline void reference_e8e9(std::uint8_t* b, std::uint64_t length, std::uint32_t origin, bool encode) {
    if (length < 5) {
        return;
    }
    std::uint64_t pos = 0;
    while (pos <= length - 5) {
        if (b[pos] == 0xE8 || b[pos] == 0xE9) {
            const std::uint32_t d = origin + static_cast<std::uint32_t>(pos) + 5u;
            const std::uint32_t v = reference_le32(b + pos + 1);
            reference_put_le32(b + pos + 1, encode ? v + d : v - d);
            pos += 5;
        } else {
            pos += 1;
        }
    }
}

inline void reference_delta_forward(std::uint8_t* b, std::uint64_t length, std::uint32_t distance) {
    if (distance == 0 || length <= distance) {
        return;
    }
    for (std::uint64_t i = length - 1; i >= distance; --i) {
        b[i] = static_cast<std::uint8_t>(b[i] - b[i - distance]);
    }
}

inline void reference_delta_reverse(std::uint8_t* b, std::uint64_t length, std::uint32_t distance) {
    if (distance == 0 || length <= distance) {
        return;
    }
    for (std::uint64_t i = distance; i < length; ++i) {
        b[i] = static_cast<std::uint8_t>(b[i] + b[i - distance]);
    }
}

/// The PE section walk as first written, without the reversibility check: each
/// section header is read as the conversions of the sections before it left
/// the buffer. Images that this walk restores are encoded and decoded alike by
/// the library whenever it converts them.
inline int reference_pe_walk(std::uint8_t* b, std::uint64_t length, bool encode) {
    if (length < 64 || b[0] != 0x4D || b[1] != 0x5A) {
        return 0;
    }
    const std::uint64_t e = reference_le32(b + 0x3C);
    if (e + 24 > length || std::memcmp(b + e, "PE\0\0", 4) != 0) {
        return 0;
    }
    const std::uint32_t sections = b[e + 6] | b[e + 7] << 8;
    const std::uint64_t table = e + 24 + (b[e + 20] | b[e + 21] << 8);
    int result = 0;
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t header = table + 40ull * i;
        if (header + 40 > length) {
            break;
        }
        const std::uint8_t* h = b + header;
        const bool code = (reference_le32(h + 36) & 0x20000000u) != 0 || std::memcmp(h, ".text", 5) == 0 ||
                          std::memcmp(h, "CODE", 4) == 0;
        const std::uint64_t pointer = reference_le32(h + 20);
        if (!code || pointer >= length) {
            continue;
        }
        std::uint64_t end = pointer + reference_le32(h + 16);
        if (end > length) {
            end = length;
        }
        if (end - pointer < 5) {
            continue;
        }
        reference_e8e9(b + pointer, end - pointer, reference_le32(h + 12), encode);
        result = 1;
    }
    return result;
}

} // namespace vesk::test
