// Windows: roundtrip keeps no owners or access lists there, so no folder is
// judged by its owner, and DEST is made as any folder is, one name at a time.
#if defined(_WIN32)

#include <windows.h>


#include "os/users.hpp"
#include "os/win32_support.hpp"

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

FolderAccess folder_access(const HeldFolder& folder) { return folder_access(folder.path()); }

bool make_private_folder(const HeldFolder&, std::string&) { return true; }

bool release_private_folder(const HeldFolder&, std::string&) { return true; }

} // namespace vesk::cli

#endif
