// POSIX: stat's owner and mode bits against the effective user id.
#if !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "os/users.hpp"

namespace vesk::cli {

// Folders are judged by a single stat, and a path that cannot be read keeps every default, so it
// reads as not existing. DEST is made 0700 for the run by create_private_folder, and
// release_private_folder later widens it to what the umask allows. Both report failure through
// `problem`.
FolderAccess folder_access(const NativePath& path) {
    struct stat info {};
    FolderAccess access;
    if (::stat(path.c_str(), &info) != 0) {
        return access;
    }
    const uid_t me = ::geteuid();
    access.exists = true;
    access.folder = S_ISDIR(info.st_mode);
    access.owned_by_running_user = info.st_uid == me;
    access.trusted_owner = info.st_uid == me || info.st_uid == 0;
    access.writable_by_others = !access.trusted_owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    access.sticky = (info.st_mode & S_ISVTX) != 0;
    return access;
}

bool create_private_folder(const NativePath& path, std::string& problem) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        std::error_code error;
        // Its error is not looked at: if parents are still lacking, the second mkdir fails too and
        // leaves the errno tested below.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        if (::mkdir(path.c_str(), 0700) == 0) {
            return true;
        }
    }
    if (errno != EEXIST) {
        problem = std::strerror(errno);
        return false;
    }
    // Something already has the name; it must be a folder of this user before its mode is touched.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        problem = "is no longer a folder of the running user";
        return false;
    }
    if (::chmod(path.c_str(), 0700) != 0) {
        problem = std::string("cannot make it private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool release_private_folder(const NativePath& path, std::string& problem) {
    // umask can only be read by setting it, so the old value is put straight back. A mask of 022
    // gives 0755.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(path.c_str(), 0777 & ~mask) != 0) {
        problem = std::string("cannot set its permissions: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace vesk::cli

#endif
