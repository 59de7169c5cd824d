// Windows: the process service.
#if defined(_WIN32)

#include <io.h>
#include <windows.h>
#include <cstdio>

#include "os/process.hpp"

namespace vesk::cli {

// Windows: the C runtime's _isatty, true for a console.

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// Windows: VirtualAlloc, reserved and committed at once.

std::uint8_t* map_pages(std::size_t size) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_pages(std::uint8_t* pages, std::size_t) {
    if (pages != nullptr) {
        VirtualFree(pages, 0, MEM_RELEASE);
    }
}

// Windows: no test pauses the Windows build, and a process cannot stop itself
// as SIGSTOP does, so the seam does nothing there.

void pause_point(std::string_view) {}

} // namespace vesk::cli

#endif
