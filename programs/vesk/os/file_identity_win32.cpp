// Windows: the volume serial number and file index of an open handle. The
// handle asks for no data access and shares everything, so it can be opened on
// a file that another program holds; backup semantics let it open a folder.
#if defined(_WIN32)

#include <windows.h>

#include "os/file_identity.hpp"
#include "os/win32_handle.hpp"
#include "os/windows_message.hpp"

namespace vesk::cli {

std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::not_follow) {
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    const Win32Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.is_open() || GetFileInformationByHandle(handle.get(), &info) == 0) {
        problem = windows_message(GetLastError());
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

} // namespace vesk::cli

#endif
