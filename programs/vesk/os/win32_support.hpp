// Windows: what the Win32 backends share, the handle type and the system's
// messages for its error codes.
#pragma once
#if defined(_WIN32)

#include <windows.h>

#include <string>

namespace vesk::cli {

/// A file or folder handle that closes itself; INVALID_HANDLE_VALUE when the
/// open failed, as CreateFileW reports it.
class Win32Handle {
public:
    explicit Win32Handle(HANDLE handle) : handle_(handle) {}
    Win32Handle(const Win32Handle&) = delete;
    Win32Handle& operator=(const Win32Handle&) = delete;
    ~Win32Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }

    HANDLE get() const { return handle_; }
    bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

/// FormatMessage's text for `code` (a GetLastError value) without its line end
/// and final period, or "error N" when the system has none.
std::string windows_message(unsigned long code);

} // namespace vesk::cli

#endif
