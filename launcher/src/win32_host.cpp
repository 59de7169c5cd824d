// The Win32 calls behind LauncherHost, with the arguments the launcher is defined by.
#if defined(_WIN32)

#include "win32_host.hpp"

#include <windows.h>
#include <shlwapi.h>

namespace vesk::launcher {

static_assert(sizeof(STARTUPINFOW) == 104, "the startup record of 64-bit Windows");

bool Win32Host::path_exists(const WideChar* path) { return PathFileExistsW(path) != FALSE; }

std::uint32_t Win32Host::search_path(const WideChar* file_name, WideChar* buffer, std::uint32_t buffer_length) {
    // The default search order, no extension added, no file part wanted.
    return SearchPathW(nullptr, file_name, nullptr, buffer_length, buffer, nullptr);
}

std::uint32_t Win32Host::module_file_name(WideChar* buffer, std::uint32_t buffer_length) {
    return GetModuleFileNameW(nullptr, buffer, buffer_length);
}

void Win32Host::remove_file_spec(WideChar* path) { PathRemoveFileSpecW(path); }

bool Win32Host::create_process(WideChar* command_line) {
    // Shown normally whatever the launcher itself was told; no handles, title or desktop.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    // The first quoted token names the program. CREATE_NO_WINDOW keeps a console
    // interpreter from opening a console; environment and folder are inherited.
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

void Win32Host::show_error(const WideChar* text, const WideChar* caption) {
    MessageBoxW(nullptr, text, caption, MB_ICONERROR | MB_OK);
}

} // namespace vesk::launcher

#endif
