// Windows: roundtrip keeps no owners or access lists there, so no folder is
// judged by its owner, and DEST is made as any folder is.
#if defined(_WIN32)

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "os/users.hpp"

namespace vesk::cli {

FolderAccess folder_access(const NativePath& path) {
    FolderAccess access;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return access;
    }
    access.exists = true;
    access.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    access.owned_by_running_user = true;
    access.trusted_owner = true;
    return access;
}

bool create_private_folder(const NativePath& path, std::string& problem) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path), error);
    if (error || (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = error ? error.message() : "is not a folder";
        return false;
    }
    return true;
}

bool release_private_folder(const NativePath&, std::string&) { return true; }

} // namespace vesk::cli

#endif
