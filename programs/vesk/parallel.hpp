// Spreading independent pieces of work over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk::cli {

/// The number of threads for work that reads many files: the processor's
/// threads, at most 8.
unsigned worker_count();

/// Calls task(i) once for every i below `count`, on up to `threads` threads that
/// take the indices in increasing order from a shared counter, and returns when
/// all calls have ended. The calling thread is one of them; the others come from
/// a pool that is started on first use and kept for the rest of the process, so
/// a run pays for each thread once. When the system refuses to start a thread,
/// the work runs on those that did start, at worst on the calling thread alone.
/// A call made while another is running (from a task, say) runs on the calling
/// thread alone. An exception thrown by a task is rethrown here, after the
/// other threads have stopped taking indices.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

} // namespace vesk::cli
