// The parent's wait for a forked child to let go of the parent's files.
//
// Until the child's handler has closed its copies of the registered
// descriptors, the child shares the parent's open files and so their flocks: a
// thread of the parent that closes such a file and opens it again would find it
// held. So the parent's after-fork handler, which still holds the files' fork
// guard and so keeps every other thread of the parent from opening or closing a
// file, waits until the child has closed them. The child says so by closing its
// end of a pipe made just before the fork; that end also closes when the child
// dies or execs, the pipe being close-on-exec. A process made by posix_spawn or
// vfork runs no fork handlers and so gets no pipe of its own; one made on
// another thread while the pipe exists holds its copy only until it execs or
// exits, and the wait is bounded besides.
//
// Forks are serialised by the guard, which the prepare handler takes for
// writing before it makes the pipe, so one pair of descriptors serves them all.
#if !defined(_WIN32)

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "posix_fork.hpp"

namespace vesk::platform {
namespace {

/// Long enough for any child to be scheduled on a busy machine; past it the
/// parent goes on as if the child had let go.
constexpr int wait_bound_ms = 5000;

int read_end = -1;
int write_end = -1;

void close_if_open(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

long long now_ms() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

void child_release_before_fork() noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        read_end = ends[0];
        write_end = ends[1];
    }
    // Without a pipe (no descriptor left) the parent does not wait.
}

void child_release_wait_in_parent() noexcept {
    if (read_end < 0) {
        return;
    }
    close_if_open(write_end);
    const long long deadline = now_ms() + wait_bound_ms;
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        pollfd end{read_end, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 0) {
            // Readable, hung up or failed: nothing is ever written, so each
            // means that every write end is closed, or that waiting is futile.
            break;
        }
    }
    close_if_open(read_end);
}

void child_release_in_child() noexcept {
    close_if_open(read_end);
    close_if_open(write_end);
}

} // namespace vesk::platform

#endif // !_WIN32
