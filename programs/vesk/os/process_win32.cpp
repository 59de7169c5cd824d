// Windows: the process service.
#if defined(_WIN32)

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "os/process.hpp"

namespace vesk::cli {

// Windows: the C runtime's _isatty, true for a console.

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

unsigned processors_usable() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0) {
        return 0;
    }
    unsigned count = 0;
    for (; process != 0; process &= process - 1) {
        ++count;
    }
    return count;
}

// Windows: VirtualAlloc, reserved and committed at once.

std::uint8_t* map_pages(std::size_t size) {
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void unmap_pages(std::uint8_t* pages, std::size_t) {
    if (pages != nullptr) {
        VirtualFree(pages, 0, MEM_RELEASE);
    }
}

// Windows: getenv and _putenv_s, which removes a variable given an empty
// value. A process cannot stop itself as SIGSTOP does, and no test pauses the
// Windows build.

std::optional<std::string> take_environment_variable(const char* name) {
    const char* const value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string taken(value);
    _putenv_s(name, "");
    return taken;
}

const bool can_stop_itself = false;

void stop_until_continued() {}

const bool interrupts_can_be_waited_for = false;

void hold_back_interrupts() {}

void let_interrupts_through() {}

int wait_for_interrupt(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
    return 0;
}

bool has_effective_capability(int) { return false; }

bool interrupt_pending() { return false; }

void end_by_signal(int signal) { std::_Exit(128 + signal); }

} // namespace vesk::cli

#endif
