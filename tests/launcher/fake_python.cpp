// Stands in for the Python interpreter in the launcher's end-to-end tests: writes
// the command line it was started with, as raw UTF-16 without a BOM, into
// command_line.txt beside itself. Written under another name and then renamed,
// so a reader never sees half of it.
#include <windows.h>

#include <string>

int main() {
    std::wstring folder(32768, L'\0');
    folder.resize(GetModuleFileNameW(nullptr, folder.data(), static_cast<DWORD>(folder.size())));
    folder.erase(folder.find_last_of(L'\\'));
    const std::wstring partial = folder + L"\\command_line.partial";
    const std::wstring record = folder + L"\\command_line.txt";

    const wchar_t* line = GetCommandLineW();
    const DWORD bytes = static_cast<DWORD>(std::wstring(line).size() * sizeof(wchar_t));
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 2;
    }
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, line, bytes, &written, nullptr);
    CloseHandle(file);
    if (!wrote || written != bytes || !MoveFileExW(partial.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return 3;
    }
    return 0;
}
