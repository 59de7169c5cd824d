// POSIX backend of the platform layer. It stands in for the Win32 promises:
// strict UTF-16 paths, sequential-scan hints, and Windows-like sharing between
// handles through flock(): readers take a shared lock, a writer an exclusive one,
// both without waiting, so a file held by one side is neither opened nor damaged
// by the other.
//
// A flock belongs to the open file, not to the descriptor, so a child forked
// without exec would hold the parent's files for as long as it lives, where a
// Windows handle is not inherited. Every descriptor this layer opens is kept in
// a registry, and a fork handler closes them all in the child while the parent
// waits for it to have done so.
//
// System calls per file: a read opens, fstats, locks, reads and closes (plus a
// sequential hint above the read-ahead window); a write opens, locks, fstats,
// writes and closes (plus ftruncate when the file was not empty).
#if !defined(_WIN32)

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix_eintr.hpp"
#include "posix_fork.hpp"
#include "posix_utf8_path.hpp"

namespace vesk::platform {
namespace {

int to_fd(std::intptr_t raw) noexcept { return static_cast<int>(raw); }

/// Linux's read-ahead window: below it a sequential hint changes nothing.
constexpr std::int64_t read_ahead_window = 128 * 1024;

/// The descriptors this layer has open, one bit per descriptor number, up to
/// Linux's default ceiling on descriptor numbers (fs.nr_open). Open and close
/// hold `fork_guard` shared from the moment a descriptor exists until the
/// registry knows of it, and from before it is forgotten until it is closed;
/// fork() takes it exclusively (posix_fork.cpp), so the child's copy of the
/// registry is exact.
constexpr int registry_capacity = 1 << 20;
constexpr int bits_per_word = 64;
std::atomic<std::uint64_t> open_descriptors[registry_capacity / bits_per_word];
std::atomic<int> words_in_use{0}; // every set bit lies below this word

// Writers first where the C library offers it, so that a fork is not held off
// by a stream of opens. Nothing here takes the guard twice on one thread. The
// child of a fork starts again from this same value.
#if defined(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP)
constexpr pthread_rwlock_t fork_guard_initial = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
#else
constexpr pthread_rwlock_t fork_guard_initial = PTHREAD_RWLOCK_INITIALIZER;
#endif
constinit pthread_rwlock_t fork_guard = fork_guard_initial;

/// Holds fork_guard shared for the life of the object.
class ForkGuard {
public:
    ForkGuard() noexcept {
        ensure_fork_handlers();
        pthread_rwlock_rdlock(&fork_guard);
    }
    ForkGuard(const ForkGuard&) = delete;
    ForkGuard& operator=(const ForkGuard&) = delete;
    ~ForkGuard() { pthread_rwlock_unlock(&fork_guard); }
};

/// Records fd as open, or closes it when its number is beyond the registry.
/// Called under a ForkGuard.
bool register_descriptor(int fd) noexcept {
    if (fd >= registry_capacity) {
        ::close(fd);
        return false;
    }
    const int word = fd / bits_per_word;
    int in_use = words_in_use.load(std::memory_order_relaxed);
    while (in_use <= word && !words_in_use.compare_exchange_weak(in_use, word + 1, std::memory_order_relaxed)) {
    }
    open_descriptors[word].fetch_or(std::uint64_t{1} << (fd % bits_per_word), std::memory_order_relaxed);
    return true;
}

/// Forgets fd and closes it. Called under a ForkGuard.
void close_registered(int fd) noexcept {
    open_descriptors[fd / bits_per_word].fetch_and(~(std::uint64_t{1} << (fd % bits_per_word)),
                                                   std::memory_order_relaxed);
    ::close(fd); // closing also drops the flock
}

/// open() that never blocks on a FIFO or device; -1 on any failure. Called
/// under a ForkGuard, which the caller holds until the descriptor is registered.
int open_nonblocking(const path_char* path, int flags) noexcept {
    const Utf8Path native(path);
    if (!native) {
        return -1;
    }
    // O_NONBLOCK may stay: it changes nothing for a regular file.
    return retry_on_eintr([&] { return ::open(native.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666); });
}

/// The size of the open file when it is a regular file, else -1.
std::int64_t regular_file_size(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return info.st_size;
}

bool lock_without_waiting(int fd, int mode) noexcept {
    return retry_on_eintr([&] { return ::flock(fd, mode | LOCK_NB); }) == 0;
}

/// True when some descriptor is registered. Called with the guard held for writing.
bool any_registered() noexcept {
    const int words = words_in_use.load(std::memory_order_relaxed);
    for (int word = 0; word < words; ++word) {
        if (open_descriptors[word].load(std::memory_order_relaxed) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// From the fork until the child has closed its copies of the parent's files,
// no thread of the parent opens or closes a file: the parent's handler keeps
// the guard until the child says it is done (posix_child_release.cpp). With no
// file open there is nothing to wait for.
void files_before_fork() noexcept {
    pthread_rwlock_wrlock(&fork_guard);
    if (any_registered()) {
        child_release_before_fork();
    }
}

void files_after_fork_in_parent() noexcept {
    child_release_wait_in_parent();
    pthread_rwlock_unlock(&fork_guard);
}

/// Closes the parent's files in the child, tells the parent, then gives the
/// guard, which the parent's forking thread held, a fresh start. Only close():
/// flock(LOCK_UN) would drop the parent's lock, which the child shares.
void files_after_fork_in_child() noexcept {
    const int words = words_in_use.load(std::memory_order_relaxed);
    for (int word = 0; word < words; ++word) {
        std::uint64_t bits = open_descriptors[word].exchange(0, std::memory_order_relaxed);
        while (bits != 0) {
            ::close(word * bits_per_word + std::countr_zero(bits));
            bits &= bits - 1;
        }
    }
    child_release_in_child();
    fork_guard = fork_guard_initial;
}

void File::close() noexcept {
    if (raw_ != invalid) {
        const ForkGuard guard;
        close_registered(to_fd(raw_));
        raw_ = invalid;
    }
}

File open_for_read(const path_char* path, ReadAccess /*access*/) noexcept {
    const ForkGuard guard;
    const int fd = open_nonblocking(path, O_RDONLY);
    if (fd < 0) {
        return File();
    }
    const std::int64_t size = regular_file_size(fd);
    if (size < 0 || !lock_without_waiting(fd, LOCK_SH)) {
        ::close(fd);
        return File();
    }
    if (size > read_ahead_window) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return register_descriptor(fd) ? File(fd) : File();
}

File create_for_write(const path_char* path) noexcept {
    // No O_TRUNC: the file is emptied only once the exclusive lock is ours, and
    // one fstat after the lock both refuses what is no regular file and tells an
    // empty file, which is not truncated: on a journalling file system that
    // costs as much as creating the file. A file being written gets no hint:
    // the kernel's sequential-read hint has nothing to do with writing.
    const ForkGuard guard;
    const int fd = open_nonblocking(path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        return File();
    }
    if (!lock_without_waiting(fd, LOCK_EX)) {
        ::close(fd);
        return File();
    }
    const std::int64_t size = regular_file_size(fd);
    if (size < 0 || (size != 0 && retry_on_eintr([&] { return ::ftruncate(fd, 0); }) != 0)) {
        ::close(fd);
        return File();
    }
    return register_descriptor(fd) ? File(fd) : File();
}

IoResult read_some(File& file, void* into, std::uint32_t size) noexcept {
    const ssize_t done = retry_on_eintr([&] { return ::read(to_fd(file.raw()), into, size); });
    if (done < 0) {
        return {false, 0};
    }
    return {true, static_cast<std::uint32_t>(done)};
}

IoResult write_some(File& file, const void* from, std::uint32_t size) noexcept {
    if (test_seams::writes_fail()) {
        return {false, 0};
    }
    if (test_seams::writes_short() && size > test_seams::short_write_size) {
        size = test_seams::short_write_size;
    }
    const ssize_t done = retry_on_eintr([&] { return ::write(to_fd(file.raw()), from, size); });
    if (done < 0) {
        return {false, 0};
    }
    return {true, static_cast<std::uint32_t>(done)};
}

MkdirResult create_directory(const path_char* path) noexcept {
    const Utf8Path native(path);
    if (!native) {
        return MkdirResult::failed;
    }
    if (retry_on_eintr([&] { return ::mkdir(native.c_str(), 0777); }) == 0) {
        return MkdirResult::created;
    }
    return errno == ENOENT ? MkdirResult::path_not_found : MkdirResult::failed;
}

} // namespace vesk::platform

#endif // !_WIN32
