// POSIX: the process service.
#if !defined(_WIN32)

#include <sys/mman.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "os/process.hpp"

namespace vesk::cli {

// POSIX: isatty on stderr's descriptor.

bool stderr_is_terminal() { return ::isatty(::fileno(stderr)) != 0; }

// POSIX: an anonymous private mapping.

std::uint8_t* map_pages(std::size_t size) {
    void* const pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

void unmap_pages(std::uint8_t* pages, std::size_t size) {
    if (pages != nullptr) {
        ::munmap(pages, size);
    }
}

// POSIX: the process stops itself; a test sees it stopped with waitpid
// (WUNTRACED) and sends SIGCONT when it is done.

void pause_point(std::string_view point) {
    const char* const wanted = std::getenv("VESK_TEST_PAUSE");
    if (wanted != nullptr && point == wanted) {
        std::raise(SIGSTOP);
    }
}

} // namespace vesk::cli

#endif
