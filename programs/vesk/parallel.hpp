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
/// all calls have ended. An exception thrown by a task is rethrown here, after
/// the other threads have stopped taking indices.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

} // namespace vesk::cli
