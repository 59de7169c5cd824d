// Win32 backend of run_once: the system's one-time initialisation, whose
// static initial state is all zeros.
#if defined(_WIN32)

#include <windows.h>

#include <new>

#include "platform.hpp"

namespace vesk::platform {
namespace {

static_assert(sizeof(INIT_ONCE) <= sizeof(OnceFlag::state) && alignof(INIT_ONCE) <= alignof(OnceFlag));

BOOL CALLBACK run_init(PINIT_ONCE, PVOID init, PVOID*) {
    reinterpret_cast<void (*)()>(init)();
    return TRUE;
}

} // namespace

void run_once(OnceFlag& flag, void (*init)()) noexcept {
    InitOnceExecuteOnce(std::launder(reinterpret_cast<PINIT_ONCE>(flag.state)), run_init,
                        reinterpret_cast<PVOID>(init), nullptr);
}

} // namespace vesk::platform

#endif // _WIN32
