// POSIX backend of the random source: getrandom(), which draws from the kernel's
// cryptographic generator and waits only until it has been seeded once at boot.
#if !defined(_WIN32)

#include <sys/random.h>

#include "platform.hpp"
#include "posix_eintr.hpp"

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
        const ssize_t got = retry_on_eintr([&] { return ::getrandom(at, size, 0); });
        if (got < 0) {
            return false;
        }
        // A signal can cut a large request short; the rest is asked for again.
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace vesk::platform

#endif
