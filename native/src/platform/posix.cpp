// POSIX backend of the platform layer. It stands in for the Win32 promises:
// strict UTF-16 paths, sequential-scan hints, and Windows-like sharing between
// handles through flock(): readers take a shared lock, a writer an exclusive one,
// both without waiting, so a file held by one side is neither opened nor damaged
// by the other.
#if !defined(_WIN32)

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"
#include "utf8_path.hpp"

namespace vesk::platform {
namespace {

int to_fd(std::intptr_t raw) noexcept { return static_cast<int>(raw); }

/// open() that never blocks on a FIFO or device, and keeps only regular files.
int open_regular(const path_char* path, int flags) noexcept {
    const Utf8Path native(path);
    if (!native) {
        return -1;
    }
    int fd;
    do {
        fd = ::open(native.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    // O_NONBLOCK may stay: it changes nothing for a regular file.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool lock_without_waiting(int fd, int mode) noexcept {
    int rc;
    do {
        rc = ::flock(fd, mode | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

} // namespace

void File::close() noexcept {
    if (raw_ != invalid) {
        ::close(to_fd(raw_)); // closing also drops the flock
        raw_ = invalid;
    }
}

File open_for_read(const path_char* path, ReadAccess /*access*/) noexcept {
    const int fd = open_regular(path, O_RDONLY);
    if (fd < 0) {
        return File();
    }
    if (!lock_without_waiting(fd, LOCK_SH)) {
        ::close(fd);
        return File();
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

File create_for_write(const path_char* path) noexcept {
    // No O_TRUNC: the file is emptied only once the exclusive lock is ours. A
    // file that is empty already is not truncated: on a journalling file system
    // that costs as much as creating the file.
    const int fd = open_regular(path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        return File();
    }
    struct stat info {};
    if (!lock_without_waiting(fd, LOCK_EX) || ::fstat(fd, &info) != 0 ||
        (info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return File();
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

IoResult read_some(File& file, void* into, std::uint32_t size) noexcept {
    ssize_t done;
    do {
        done = ::read(to_fd(file.raw()), into, size);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
        return {false, 0};
    }
    return {true, static_cast<std::uint32_t>(done)};
}

IoResult write_some(File& file, const void* from, std::uint32_t size) noexcept {
    if (test_seams::writes_fail()) {
        return {false, 0};
    }
    ssize_t done;
    do {
        done = ::write(to_fd(file.raw()), from, size);
    } while (done < 0 && errno == EINTR);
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
    if (::mkdir(native.c_str(), 0777) == 0) {
        return MkdirResult::created;
    }
    return errno == ENOENT ? MkdirResult::path_not_found : MkdirResult::failed;
}

} // namespace vesk::platform

#endif // !_WIN32
