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

// POSIX: getenv and unsetenv; the process stops itself with SIGSTOP, and a
// test sees it stopped with waitpid (WUNTRACED) and sends SIGCONT when it is done.

std::optional<std::string> take_environment_variable(const char* name) {
    const char* const value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string taken(value);
    ::unsetenv(name);
    return taken;
}

const bool can_stop_itself = true;

void stop_until_continued() { std::raise(SIGSTOP); }

} // namespace vesk::cli

#endif
