// POSIX: lstat, chmod and utimensat; symlink, readlink and link; realpath.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/file_metadata.hpp"

namespace vesk::cli {

const char* const permissions_name = "permission bits";
const bool symbolic_links_kept = true;

bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    metadata.size = static_cast<std::uint64_t>(info.st_size);
    metadata.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    metadata.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    metadata.link_count = static_cast<std::uint32_t>(info.st_nlink);
    metadata.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    return true;
}

bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    return read_metadata(path, metadata, problem);
}

bool restore_metadata(const NativePath& path, const FileMetadata& metadata, bool link, std::string& problem) {
    if (!link && ::chmod(path.c_str(), static_cast<mode_t>(metadata.permissions)) != 0) {
        problem = std::string("cannot set its permissions: ") + std::strerror(errno);
        return false;
    }
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(metadata.modified / 1'000'000'000),
                                static_cast<long>(metadata.modified % 1'000'000'000)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
        problem = std::string("cannot set its modification time: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool read_link(const NativePath& path, NativePath& target, std::string& problem) {
    target.assign(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        target.resize(target.size() * 2); // may have been cut: ask again with more room
    }
}

bool make_symbolic_link(const NativePath& target, const NativePath& path, std::string& problem) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem) {
    if (::link(existing.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (resolved == nullptr) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return NativePath(resolved.get());
}

} // namespace vesk::cli

#endif
