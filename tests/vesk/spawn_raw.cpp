// Starts a program with a command line that a Unix command line cannot carry
// through Wine, and exits with the program's exit code (or 100 when it cannot
// be started). In each argument after the program:
//   {D800}       stands for the lone surrogate U+D800;
//   {8.3:PATH}   stands for PATH's short (8.3) name, as the system gives it.
#include <windows.h>

#include <string>

namespace {

std::wstring short_name(const std::wstring& path) {
    std::wstring shorter(32768, L'\0');
    const DWORD length = GetShortPathNameW(path.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    shorter.resize(length > 0 && length < shorter.size() ? length : 0);
    return length > 0 ? shorter : path;
}

std::wstring expanded(std::wstring argument) {
    for (std::size_t at; (at = argument.find(L"{D800}")) != std::wstring::npos;) {
        argument.replace(at, 6, 1, static_cast<wchar_t>(0xD800));
    }
    const std::size_t open = argument.find(L"{8.3:");
    const std::size_t close = argument.find(L'}', open);
    if (open != std::wstring::npos && close != std::wstring::npos) {
        argument.replace(open, close + 1 - open, short_name(argument.substr(open + 5, close - open - 5)));
    }
    return argument;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 100;
    }
    std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
    for (int i = 2; i < argc; ++i) {
        line += L' ' + expanded(argv[i]);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process) == 0) {
        return 100;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 100;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
