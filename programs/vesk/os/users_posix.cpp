// POSIX: stat's owner and mode bits against the effective user id.
#if !defined(_WIN32)

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/users.hpp"

namespace vesk::cli {

namespace {

FolderAccess access_of(const struct stat& info) {
    FolderAccess access;
    const uid_t me = ::geteuid();
    access.exists = true;
    access.folder = S_ISDIR(info.st_mode);
    access.owned_by_running_user = info.st_uid == me;
    access.trusted_owner = info.st_uid == me || info.st_uid == 0;
    access.writable_by_others = !access.trusted_owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    access.sticky = (info.st_mode & S_ISVTX) != 0;
    return access;
}

int fd_of(const HeldFolder& folder) { return static_cast<int>(folder.raw()); }

} // namespace

FolderAccess folder_access(const NativePath& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? access_of(info) : FolderAccess{};
}

FolderAccess folder_access(const HeldFolder& folder) {
    struct stat info {};
    return ::fstat(fd_of(folder), &info) == 0 ? access_of(info) : FolderAccess{};
}

bool make_private_folder(const HeldFolder& folder, std::string& problem) {
    struct stat info {};
    if (::fstat(fd_of(folder), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        problem = "is no longer a folder of the running user";
        return false;
    }
    if (::fchmod(fd_of(folder), 0700) != 0) {
        problem = std::string("cannot make it private: ") + std::strerror(errno);
        return false;
    }
    // A DEST made in a folder with a default ACL takes it on, and would pass
    // it to every copy made in it, granting its named users what the sources
    // never did; it keeps none (the run sets DEST's own ACL at its end).
    for (const char* acl : {"system.posix_acl_default", "system.posix_acl_access"}) {
        if (::fremovexattr(fd_of(folder), acl) != 0 && errno != ENODATA && errno != ENOTSUP &&
            errno != EOPNOTSUPP) {
            problem = std::string("cannot make it private: its ACL cannot be removed: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool release_private_folder(const HeldFolder& folder, std::string& problem) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_of(folder), 0777 & ~mask) != 0) {
        problem = std::string("cannot set its permissions: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace vesk::cli

#endif
