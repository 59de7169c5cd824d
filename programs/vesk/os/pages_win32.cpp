// Windows: VirtualAlloc, reserved and committed at once.
#if defined(_WIN32)

#include <windows.h>

#include "os/pages.hpp"

namespace vesk::cli {

std::uint8_t* map_pages(std::size_t size) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_pages(std::uint8_t* pages, std::size_t) {
    if (pages != nullptr) {
        VirtualFree(pages, 0, MEM_RELEASE);
    }
}

} // namespace vesk::cli

#endif
