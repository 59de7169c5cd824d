// The POSIX backend's one way of retrying a system call that a signal cut short.
#pragma once

#if !defined(_WIN32)

#include <cerrno>

namespace vesk::platform {

/// Calls `call` until it gives anything but a negative result with EINTR: a
/// signal that lands during a system call (a handler set without SA_RESTART)
/// must not become a failure of the library's call. For calls that report
/// failure as a negative value and the cause in errno; never for close(),
/// which on Linux has released the descriptor even when it reports EINTR.
template <class Call>
auto retry_on_eintr(Call call) noexcept -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

} // namespace vesk::platform

#endif // !_WIN32
