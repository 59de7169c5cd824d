// Windows: one handle's information for the metadata, SetFileTime and the
// read-only attribute to restore it, CreateHardLinkW, and the final path of a
// handle for the real place of a name.
#if defined(_WIN32)

#include <windows.h>

#include "os/file_metadata.hpp"
#include "os/win32_handle.hpp"
#include "os/windows_message.hpp"

namespace vesk::cli {
namespace {

/// Opens a file or folder itself (not what a link leads to) for `access` only.
HANDLE open_entry(const NativePath& path, DWORD access) {
    // The backup flag is what lets CreateFileW open a folder, and the reparse flag stops it at a
    // link. Sharing all three ways lets other programs go on reading, writing and deleting the
    // entry meanwhile.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Must run before another system call replaces the last error. It returns false so that a caller
// can report and leave in one statement.
bool failed(std::string& problem, std::string_view what = {}) {
    problem = std::string(what) + windows_message(GetLastError());
    return false;
}

} // namespace

const char* const permissions_name = "read-only attributes";
const bool symbolic_links_kept = false;

bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    const Win32Handle handle(open_entry(path, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    // When the open failed the query is skipped, so the error reported is that of the open.
    if (!handle.is_open() || GetFileInformationByHandle(handle.get(), &info) == 0) {
        return failed(problem);
    }
    // Joins two 32-bit halves: high 1 and low 0 make 4,294,967,296. Without the cast to 64 bits
    // the shift would lose the high half.
    metadata.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Kept as the system's own count of 100 ns steps since 1601, so it cannot be compared with the
    // nanoseconds since 1970 that the POSIX side stores.
    metadata.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime)
                                                   << 32) | info.ftLastWriteTime.dwLowDateTime);
    metadata.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    metadata.link_count = info.nNumberOfLinks;
    // Volume serial and file index together identify the file; its hard links share both.
    metadata.identity = {info.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Asks by name, with no handle to open and close. This answer carries no link count or file
    // index, so those fields of `metadata` keep whatever they held before the call.
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
        return failed(problem);
    }
    metadata.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    metadata.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
    metadata.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    return true;
}

bool owners_can_be_kept() { return false; }

// The two unnamed flags, for links and for owners, have no effect here. The inner block closes the
// handle before the attributes are touched.
bool restore_metadata(const NativePath& path, FileMetadata& metadata, bool, bool, std::string& problem) {
    {
        // The time first: a read-only file still takes new attributes.
        const Win32Handle handle(open_entry(path, FILE_WRITE_ATTRIBUTES));
        const auto ticks = static_cast<std::uint64_t>(metadata.modified);
        // The cast to DWORD keeps the low 32 bits and the shift yields the high ones, the reverse
        // of the joining in read_metadata. The null arguments below leave the creation and access
        // times alone.
        const FILETIME modified{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        if (!handle.is_open() || SetFileTime(handle.get(), nullptr, nullptr, &modified) == 0) {
            return failed(problem, "cannot set its modification time: ");
        }
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return failed(problem, "cannot read its attributes: ");
    }
    // Only the read-only bit may change, so hidden, system and the rest survive: 0x20 with
    // permissions 1 becomes 0x21, and 0x21 with 0 becomes 0x20.
    const DWORD wanted = metadata.permissions != 0 ? attributes | FILE_ATTRIBUTE_READONLY
                                                   : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // Skips the write when the bit is already right.
    if (wanted != attributes && SetFileAttributesW(path.c_str(), wanted) == 0) {
        return failed(problem, "cannot set its read-only attribute: ");
    }
    return true;
}

bool read_link(const NativePath&, NativePath&, std::string& problem) {
    problem = "symbolic links are not read on Windows";
    return false;
}

bool make_symbolic_link(const NativePath&, const NativePath&, std::string& problem) {
    problem = "symbolic links are not recreated on Windows";
    return false;
}

bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem) {
    // The new name comes first here, the opposite of this function's own order and of POSIX link.
    if (CreateHardLinkW(path.c_str(), existing.c_str(), nullptr) == 0) {
        return failed(problem);
    }
    return true;
}

std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem) {
    // Follows links: the handle is of what the name finally reaches.
    const Win32Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.is_open()) {
        failed(problem);
        return std::nullopt;
    }
    NativePath result(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), result.data(), static_cast<DWORD>(result.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            failed(problem);
            return std::nullopt;
        }
        if (length < result.size()) {
            result.resize(length);
            return result;
        }
        result.resize(length); // the size it needs, its terminating NUL included
    }
}

} // namespace vesk::cli

#endif
