// Win32 backend of the random source: the C runtime's rand_s, which draws from
// the system's cryptographic generator, so that the library needs no import
// beyond KERNEL32 and the C runtime.
#if defined(_WIN32)

// Declares rand_s in <stdlib.h>; it must come before the first include of it.
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstring>

#include "platform.hpp"

namespace vesk::platform {

bool fill_random(void* into, std::size_t size) noexcept {
    if (test_seams::random_fails()) {
        return false;
    }
    if (test_seams::fill_fixed_random(into, size)) {
        return true;
    }
    auto* at = static_cast<unsigned char*>(into);
    while (size != 0) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) {
            return false;
        }
        const std::size_t part = size < sizeof value ? size : sizeof value;
        std::memcpy(at, &value, part);
        at += part;
        size -= part;
    }
    return true;
}

} // namespace vesk::platform

#endif
