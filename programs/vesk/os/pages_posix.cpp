// POSIX: an anonymous private mapping.
#if !defined(_WIN32)

#include <sys/mman.h>

#include "os/pages.hpp"

namespace vesk::cli {

// mmap reports failure as MAP_FAILED, not null, so it is turned into the null that unmap_pages
// skips; munmap needs the size again.
std::uint8_t* map_pages(std::size_t size) {
    void* const pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

void unmap_pages(std::uint8_t* pages, std::size_t size) {
    if (pages != nullptr) {
        ::munmap(pages, size);
    }
}

} // namespace vesk::cli

#endif
