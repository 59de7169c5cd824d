// The POSIX backend's fork handlers, registered once for both of its halves.
//
// A lock that a fork catches is copied into the child in whatever state the
// parent's threads left it, and only the forking thread lives on there. So the
// prepare handler takes every lock of the backend, which makes each lock's
// state at the fork known (held by the forking thread, no waiters), and the
// child handler gives each a fresh initialisation rather than an unlock: a
// glibc rwlock remembers its writer by thread id, and the child's thread has a
// new one, so an unlock there would leave the lock taken for good.
//
// The registration itself runs under pthread_once. glibc makes a once-flag
// fork-aware: a child forked while another thread of the parent was inside the
// routine finds the flag unset and runs the routine again. `registered` keeps
// that second run from adding the handlers twice when the parent had already
// added them: the child handler, which runs only if they were added, sets it.
#if !defined(_WIN32)

#include "posix_fork.hpp"

#include <atomic>
#include <pthread.h>

namespace vesk::platform {
namespace {

pthread_once_t handlers_once = PTHREAD_ONCE_INIT;
std::atomic<bool> registered{false};

// The pool's lock is taken first and given back last; neither half takes the
// other's lock while it holds its own, so the order only has to be fixed.
void before_fork() {
    pool_before_fork();
    files_before_fork();
}

void after_fork_in_parent() {
    files_after_fork_in_parent();
    pool_after_fork_in_parent();
}

void after_fork_in_child() {
    registered.store(true, std::memory_order_relaxed);
    files_after_fork_in_child();
    pool_after_fork_in_child();
}

void register_handlers() {
    if (registered.load(std::memory_order_relaxed)) {
        return;
    }
    if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0) {
        registered.store(true, std::memory_order_relaxed);
    }
}

} // namespace

void ensure_fork_handlers() noexcept { pthread_once(&handlers_once, register_handlers); }

} // namespace vesk::platform

#endif // !_WIN32
