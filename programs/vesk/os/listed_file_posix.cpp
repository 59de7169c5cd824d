// POSIX: openat from SRC's descriptor, one name at a time with O_NOFOLLOW, so
// no link on the way is followed (a swapped folder fails with ELOOP or
// ENOTDIR); O_NONBLOCK, so a FIFO put in a file's place cannot hold the run;
// fstat on the descriptor against the listing. The library is handed
// /proc/self/fd/N, which opens that very file whatever its path now leads to.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "os/listed_file.hpp"

namespace vesk::cli {
namespace {

int fd_of(std::intptr_t raw) { return static_cast<int>(raw); }

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool same_contents_stamp(const struct stat& info, const FileMetadata& listed) {
    return static_cast<std::uint64_t>(info.st_size) == listed.size && nanoseconds(info.st_mtim) == listed.modified &&
           nanoseconds(info.st_ctim) == listed.changed;
}

} // namespace

SourceRoot::SourceRoot(SourceRoot&& other) noexcept : raw_(other.raw_), path_(std::move(other.path_)) {
    other.raw_ = -1;
}

SourceRoot::~SourceRoot() {
    if (raw_ >= 0) {
        ::close(fd_of(raw_));
    }
}

bool SourceRoot::open(const NativePath& path, std::string& problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    raw_ = fd;
    path_ = path;
    return true;
}

ListedFile::ListedFile(ListedFile&& other) noexcept
    : raw_(other.raw_), library_name_(std::move(other.library_name_)) {
    other.raw_ = -1;
}

ListedFile::~ListedFile() {
    if (raw_ >= 0) {
        ::close(fd_of(raw_));
    }
}

ListedOpen ListedFile::open(const SourceRoot& root, const NativePath& relative, const FileMetadata& listed,
                            std::string& problem) {
    int folder = fd_of(root.raw());
    std::size_t start = 0;
    int fd = -1;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        const std::string name = relative.substr(start, end == NativePath::npos ? NativePath::npos : end - start);
        const bool last = end == NativePath::npos;
        fd = ::openat(folder, name.c_str(),
                      last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (folder != fd_of(root.raw())) {
            ::close(folder);
        }
        if (fd < 0) {
            problem = std::strerror(error);
            return error == ELOOP || error == ENOTDIR ? ListedOpen::changed : ListedOpen::failed;
        }
        if (last) {
            break;
        }
        folder = fd;
        start = end + 1;
    }
    raw_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
        return ListedOpen::failed;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_dev) != listed.identity.volume ||
        static_cast<std::uint64_t>(info.st_ino) != listed.identity.index || !same_contents_stamp(info, listed)) {
        return ListedOpen::changed;
    }
    library_name_ = "/proc/self/fd/" + std::to_string(fd);
    return ListedOpen::opened;
}

bool ListedFile::unchanged(const FileMetadata& listed) const {
    struct stat info {};
    return raw_ >= 0 && ::fstat(fd_of(raw_), &info) == 0 && same_contents_stamp(info, listed);
}

std::FILE* ListedFile::stream() const {
    const int copy = raw_ >= 0 ? ::fcntl(fd_of(raw_), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) {
        return nullptr;
    }
    // The copy shares the file offset: read from the start whatever was read before.
    if (::lseek(copy, 0, SEEK_SET) != 0 || ::fcntl(copy, F_SETFL, 0) != 0) {
        ::close(copy);
        return nullptr;
    }
    std::FILE* const stream = ::fdopen(copy, "rb");
    if (stream == nullptr) {
        ::close(copy);
    }
    return stream;
}

std::size_t files_open_at_once() {
    constexpr rlim_t enough = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 64;
    }
    if (limit.rlim_cur < enough && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max < enough ? limit.rlim_max : enough;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t kept_free = 256; // the library's readers, the streams, the standard three
    return limit.rlim_cur > 2 * kept_free ? static_cast<std::size_t>(limit.rlim_cur - kept_free)
                                          : static_cast<std::size_t>(limit.rlim_cur / 2);
}

} // namespace vesk::cli

#endif
