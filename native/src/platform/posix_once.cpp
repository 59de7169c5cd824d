// POSIX backend of run_once: pthread_once, whose flags glibc makes fork-aware
// (a child that finds the routine unfinished runs it again) and which keeps no
// thread-local state.
#if !defined(_WIN32)

#include <pthread.h>

#include <new>

#include "platform.hpp"

namespace vesk::platform {

static_assert(sizeof(pthread_once_t) <= sizeof(OnceFlag::state) && alignof(pthread_once_t) <= alignof(OnceFlag));
static_assert(PTHREAD_ONCE_INIT == 0, "a zero-filled OnceFlag must be a fresh pthread_once_t");

void run_once(OnceFlag& flag, void (*init)()) noexcept {
    pthread_once(std::launder(reinterpret_cast<pthread_once_t*>(flag.state)), init);
}

} // namespace vesk::platform

#endif // !_WIN32
