// POSIX: the process service.
#if !defined(_WIN32)

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "os/process.hpp"

namespace vesk::cli {

// POSIX: isatty on stderr's descriptor.

bool stderr_is_terminal() { return ::isatty(::fileno(stderr)) != 0; }

unsigned processors_usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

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

// POSIX: the signals blocked with pthread_sigmask before any thread is
// started, taken with sigtimedwait; the end raised again with SIG_DFL and the
// signal let through.

namespace {

sigset_t interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

const bool interrupts_can_be_waited_for = true;

void hold_back_interrupts() {
    const sigset_t set = interrupts();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void let_interrupts_through() {
    const sigset_t set = interrupts();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wait_for_interrupt(int milliseconds) {
    const sigset_t set = interrupts();
    const timespec wait{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1'000'000};
    const int signal = ::sigtimedwait(&set, nullptr, &wait);
    return signal > 0 ? signal : 0;
}

bool has_effective_capability(int bit) {
    // The kernel prints the effective set in hex.
    std::FILE* const status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    }
    std::fclose(status);
    return found && bit >= 0 && bit < 64 && (effective & (1ull << bit)) != 0;
}

bool interrupt_pending() {
    const sigset_t wanted = interrupts();
    sigset_t pending;
    if (::sigpending(&pending) != 0) {
        return false;
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&wanted, signal) == 1 && sigismember(&pending, signal) == 1) {
            return true;
        }
    }
    return false;
}

void end_by_signal(int signal) {
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    std::raise(signal); // pending while it is blocked here; let through below
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::_Exit(128 + signal); // not reached: the default action ends the process
}

} // namespace vesk::cli

#endif
