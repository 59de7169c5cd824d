// Win32 backend of the worker pool: the process's default thread pool, one
// work object per call, submitted once per run and waited for.
#if defined(_WIN32)

#include <windows.h>

#include "platform.hpp"

namespace vesk::platform {
namespace {

/// Carries the caller's callback through the pool's own callback signature.
struct PoolTask {
    WorkCallback callback;
    void* context;
};

VOID CALLBACK pool_trampoline(PTP_CALLBACK_INSTANCE instance, PVOID task_ptr, PTP_WORK work) {
    auto* task = static_cast<PoolTask*>(task_ptr);
    task->callback(instance, task->context, work);
}

} // namespace

bool run_on_pool(WorkCallback callback, void* context, unsigned runs) noexcept {
    if (test_seams::pool_refuses()) {
        return false;
    }
    PoolTask task{callback, context};
    PTP_WORK work = CreateThreadpoolWork(pool_trampoline, &task, nullptr);
    if (work == nullptr) {
        return false;
    }
    for (unsigned run = 0; run < runs; ++run) {
        SubmitThreadpoolWork(work);
    }
    WaitForThreadpoolWorkCallbacks(work, FALSE);
    CloseThreadpoolWork(work);
    return true;
}

} // namespace vesk::platform

#endif // _WIN32
