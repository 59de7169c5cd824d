#include "crc32.hpp"

#include <mutex>

#include "vesk_native.h"

namespace vesk {

std::uint32_t crc_tables[8][256];
std::atomic<std::uint32_t> crc_tables_ready{0};

namespace {

// A fork can land while another thread is inside the build. Under glibc
// std::call_once is pthread_once, whose flags are fork-aware: the child finds
// the build unfinished and runs it itself, and the build writes every entry, so
// a half-written copy of the tables is overwritten there. Windows has no fork.
std::once_flag crc_tables_once;

void build_crc_tables() noexcept {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? (c >> 1) ^ crc32_polynomial : c >> 1;
        }
        crc_tables[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = crc_tables[0][i];
        for (int k = 1; k < 8; ++k) {
            v = (v >> 8) ^ crc_tables[0][v & 0xFF];
            crc_tables[k][i] = v;
        }
    }
    crc_tables_ready.store(1, std::memory_order_release);
}

} // namespace

void ensure_crc_tables() noexcept {
    if (crc_tables_ready.load(std::memory_order_acquire) != 0) {
        return;
    }
    std::call_once(crc_tables_once, build_crc_tables);
}

std::uint32_t crc32_update(std::uint32_t c, const std::uint8_t* data, std::uint64_t length) noexcept {
    std::uint64_t blocks = length / 8;
    if (blocks != 0) {
        std::uint64_t x = crc32_carry_start(c, data);
        for (; blocks > 1; --blocks, data += 8) {
            x = crc32_carry_step(x, data);
        }
        c = crc32_carry_end(x, data);
        data += 8;
    }
    for (std::uint64_t left = length & 7; left != 0; --left) {
        c = crc32_byte_step(c, *data++);
    }
    return c;
}

} // namespace vesk

extern "C" VESK_API std::uint32_t fast_crc32(const std::uint8_t* data, std::uint64_t length,
                                             std::uint32_t crc) noexcept {
    vesk::ensure_crc_tables();
    return ~vesk::crc32_update(~crc, data, length);
}
