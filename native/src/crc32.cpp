#include "crc32.hpp"

#include "platform/platform.hpp"
#include "vesk_native.h"

namespace vesk {

std::uint32_t crc_tables[8][256];
std::atomic<std::uint32_t> crc_tables_ready{0};

namespace {

// The platform's once rather than std::call_once, which keeps its callable in
// thread-local storage: in a library loaded with dlopen that storage is
// allocated at a thread's first touch, and glibc ends the process when it
// cannot be. A fork can land while another thread is inside the build; the
// child then runs the build again (run_once), which writes every entry, so a
// half-written copy of the tables is overwritten there.
platform::OnceFlag crc_tables_once;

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
    platform::run_once(crc_tables_once, build_crc_tables);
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
