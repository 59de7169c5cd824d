// Uses the library from C++: the header's declarations are extern "C" and noexcept.
#include <array>
#include <cstdint>
#include <cstdio>

#include <vesk_native.h>

static_assert(noexcept(fast_crc32(nullptr, 0, 0)));

extern "C" int crc_check_from_cpp() {
    const std::array<std::uint8_t, 9> check{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Continued in two pieces: the same CRC-32 as one call.
    const std::uint32_t crc = fast_crc32(check.data() + 4, 5, fast_crc32(check.data(), 4, 0));
    if (crc != 0xCBF43926u) {
        std::printf("fast_crc32 in two pieces gave %08x\n", static_cast<unsigned>(crc));
        return 1;
    }
    return 0;
}
