// fork() and the POSIX backend: the handlers that keep every lock of the
// backend usable in a child forked without exec, as Python's multiprocessing
// forks its workers, and that close the parent's files there.
#pragma once

#if !defined(_WIN32)

namespace vesk::platform {

/// Registers the backend's fork handlers once per process. Called before the
/// first descriptor is opened and before the pool is first used; cheap after
/// the first call.
void ensure_fork_handlers() noexcept;

// Each half of the backend provides its three handlers; posix_fork.cpp calls them.

/// posix.cpp: the registry of open descriptors and the lock that keeps it exact.
void files_before_fork() noexcept;
void files_after_fork_in_parent() noexcept;
void files_after_fork_in_child() noexcept;

/// posix_child_release.cpp: the pipe through which a child tells the parent
/// that it has closed the parent's files. Called by posix.cpp's handlers with
/// the files' guard held for writing, and only when a descriptor is registered.
void child_release_before_fork() noexcept;
void child_release_wait_in_parent() noexcept; // returns at once when no pipe was made
void child_release_in_child() noexcept;

/// posix_pool.cpp: the worker pool's queue.
void pool_before_fork() noexcept;
void pool_after_fork_in_parent() noexcept;
void pool_after_fork_in_child() noexcept;

} // namespace vesk::platform

#endif // !_WIN32
