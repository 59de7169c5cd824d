// Windows: roundtrip keeps no owners or access lists there, so no folder is
// judged by its owner, and DEST is made as any folder is, one name at a time.
#if defined(_WIN32)

#include <windows.h>

#include <memory>
#include <vector>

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

namespace {

/// The length of the part of an absolute path that names a volume, never made:
/// "\\?\C:\", "\\?\UNC\server\share\", "C:\" or "\\server\share\"; 0 when none.
std::size_t volume_part(const NativePath& path) {
    std::size_t start = 0;
    if (path.starts_with(L"\\\\?\\UNC\\")) {
        start = 8;
    } else if (path.starts_with(L"\\\\?\\")) {
        start = 4;
    } else if (path.starts_with(L"\\\\")) {
        start = 2;
    }
    if (path.size() >= start + 3 && path[start + 1] == L':' && is_separator(path[start + 2])) {
        return start + 3;
    }
    if (start == 4 || start == 0) {
        return 0;
    }
    std::size_t i = start; // server and share
    for (int names = 0; names < 2; ++names) {
        while (i < path.size() && !is_separator(path[i])) {
            ++i;
        }
        if (i == path.size()) {
            return names == 1 ? i : 0;
        }
        ++i;
    }
    return i;
}

/// `path` opened as itself (a link or junction is not followed), held so that
/// it cannot be renamed or removed while the handle lives.
HANDLE open_held_folder(const NativePath& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

// Windows: DEST and each missing parent made one name at a time below the
// volume, as std::filesystem cannot below a drive root in the \\?\ form. Each
// name, made or found, is opened as itself and checked to be a folder and no
// link or junction, and held without delete sharing until DEST is made, so no
// name on the way can be renamed or swapped meanwhile. The window that
// remains: CreateDirectoryW takes the path again, and between the check of a
// name that existed and our hold on it the name could be swapped; the hold
// closes it for every name after.

bool create_private_folder(const NativePath& path, std::string& problem) {
    const std::size_t volume = volume_part(path);
    if (volume == 0) {
        problem = "is not an absolute path";
        return false;
    }
    std::vector<std::unique_ptr<Win32Handle>> held;
    for (std::size_t start = volume; start < path.size();) {
        std::size_t next = start;
        while (next < path.size() && !is_separator(path[next])) {
            ++next;
        }
        const bool doubled_separator = next == start;
        const NativePath name = path.substr(0, next);
        start = next + 1;
        if (doubled_separator) {
            continue;
        }
        if (CreateDirectoryW(name.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) {
            problem = windows_message(GetLastError());
            return false;
        }
        auto handle = std::make_unique<Win32Handle>(open_held_folder(name));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!handle->is_open() || GetFileInformationByHandle(handle->get(), &info) == 0) {
            problem = windows_message(GetLastError());
            return false;
        }
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            problem = name.size() == path.size() ? "is not a folder" : "a name on its way is not a folder";
            return false;
        }
        held.push_back(std::move(handle));
    }
    return true;
}

bool release_private_folder(const NativePath&, std::string&) { return true; }

} // namespace vesk::cli

#endif
