// Win32 backend of the platform layer's files and folders: the exact calls, access rights, share
// modes, dispositions and flags that the library's file work is defined by.
#if defined(_WIN32)

#include <windows.h>

#include "platform.hpp"

namespace vesk::platform {
namespace {

HANDLE to_handle(std::intptr_t raw) noexcept { return reinterpret_cast<HANDLE>(raw); }

std::intptr_t from_handle(HANDLE handle) noexcept {
    // Failure leaves here as File::invalid, the one value close() tests for.
    return handle == INVALID_HANDLE_VALUE ? File::invalid : reinterpret_cast<std::intptr_t>(handle);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

void File::close() noexcept {
    if (raw_ != invalid) {
        CloseHandle(to_handle(raw_));
        // Resetting the field makes a second close() do nothing instead of closing a handle value
        // the system may have reused.
        raw_ = invalid;
    }
}

File open_for_read(const path_char* path, ReadAccess access) noexcept {
    // GENERIC_READ also asks for attributes and the security descriptor, which data_only leaves
    // out.
    const DWORD rights = access == ReadAccess::data_only ? (SYNCHRONIZE | FILE_READ_DATA) : GENERIC_READ;
    HANDLE handle = CreateFileW(path, rights, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return File(from_handle(handle));
}

File create_for_write(const path_char* path) noexcept {
    // Share mode 0 keeps others from opening the file's data until close(); CREATE_ALWAYS empties
    // a file that exists.
    HANDLE handle = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return File(from_handle(handle));
}

IoResult read_some(File& file, void* into, std::uint32_t size) noexcept {
    DWORD done = 0;
    const BOOL ok = ReadFile(to_handle(file.raw()), into, size, &done, nullptr);
    // For a nonzero size, {true, 0} means end of file and {false, 0} an error.
    return {ok != FALSE, ok ? static_cast<std::uint32_t>(done) : 0u};
}

IoResult write_some(File& file, const void* from, std::uint32_t size) noexcept {
    if (test_seams::writes_fail()) {
        return {false, 0};
    }
    // WriteFile gets the cut size, so success comes with fewer bytes than the caller asked for.
    if (test_seams::writes_short() && size > test_seams::short_write_size) {
        size = test_seams::short_write_size;
    }
    DWORD done = 0;
    const BOOL ok = WriteFile(to_handle(file.raw()), from, size, &done, nullptr);
    return {ok != FALSE, ok ? static_cast<std::uint32_t>(done) : 0u};
}

MkdirResult create_directory(const path_char* path) noexcept {
    if (CreateDirectoryW(path, nullptr)) {
        return MkdirResult::created;
    }
    // A missing parent folder gives path_not_found; a folder that already exists gives failed.
    return GetLastError() == ERROR_PATH_NOT_FOUND ? MkdirResult::path_not_found : MkdirResult::failed;
}

} // namespace vesk::platform

#endif // _WIN32
