// POSIX: the device and inode that stat and lstat give.
#if !defined(_WIN32)

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/file_identity.hpp"

namespace vesk::cli {

std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem) {
    struct stat info {};
    const int status = links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (status != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace vesk::cli

#endif
