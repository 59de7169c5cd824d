// The real vesk_launcher.exe, started with CreateProcessW so that it gets the
// exact raw command line of each case. A fake interpreter built beside this
// program stands at a candidate path and records the command line it was given.
//
// The cases plant files at the launcher's fixed interpreter paths in the
// prefix's C: drive, so CTest runs them one at a time (a resource lock).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

const std::wstring fixed_candidates[] = {
    L"C:\\Python314\\pythonw.exe",
    L"C:\\Python314\\python.exe",
    L"C:\\Python313\\pythonw.exe",
    L"C:\\Python312\\pythonw.exe",
};
const std::wstring planted_folder = L"C:\\Python314";
const std::wstring planted_interpreter = L"C:\\Python314\\python.exe";

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.find_last_of(L'\\'));
}

const std::wstring launcher_built = own_folder() + L"\\" VESK_LAUNCHER_NAME;
const std::wstring fake_python_built = own_folder() + L"\\" VESK_FAKE_PYTHON_NAME;

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void copy(const std::wstring& from, const std::wstring& to) {
    ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << "error " << GetLastError();
}

void write_empty_file(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
}

void remove_planted_interpreter() {
    for (const wchar_t* name : {L"\\python.exe", L"\\command_line.txt", L"\\command_line.partial"}) {
        DeleteFileW((planted_folder + name).c_str());
    }
    RemoveDirectoryW(planted_folder.c_str());
}

/// This process's environment with PATH set to `path_value`.
std::vector<wchar_t> environment_with_path(const std::wstring& path_value) {
    std::vector<wchar_t> block;
    wchar_t* strings = GetEnvironmentStringsW();
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, L"PATH=", 5) != 0) {
            block.insert(block.end(), entry, entry + wcslen(entry) + 1);
        }
    }
    FreeEnvironmentStringsW(strings);
    const std::wstring path_entry = L"PATH=" + path_value;
    block.insert(block.end(), path_entry.c_str(), path_entry.c_str() + path_entry.size() + 1);
    block.push_back(L'\0');
    return block;
}

/// Starts `command_line` with PATH set to `path_value` and waits for it; its exit code.
DWORD run(const std::wstring& command_line, const std::wstring& path_value, const std::wstring& working_folder) {
    std::vector<wchar_t> writable(command_line.begin(), command_line.end());
    writable.push_back(L'\0');
    std::vector<wchar_t> environment = environment_with_path(path_value);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), working_folder.c_str(), &startup, &process)) {
        ADD_FAILURE() << "the launcher did not start, error " << GetLastError();
        return 0xFFFFFFFF;
    }
    DWORD exit_code = 0xFFFFFFFF;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &exit_code);
    } else {
        ADD_FAILURE() << "the launcher did not end";
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return exit_code;
}

/// What the fake interpreter in `folder` recorded; the launcher does not wait for it.
std::wstring recorded_command_line(const std::wstring& folder) {
    const std::wstring record = folder + L"\\command_line.txt";
    for (int waited = 0; waited < 600 && !exists(record); ++waited) {
        Sleep(100);
    }
    if (!exists(record)) {
        ADD_FAILURE() << "the fake interpreter recorded nothing";
        return {};
    }
    const vesk::test::Bytes bytes = vesk::test::read_file(std::filesystem::path(record));
    DeleteFileW(record.c_str());
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    return text;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t unit : text) {
        out += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

class LauncherProcess : public testing::Test {
protected:
    void SetUp() override {
        remove_planted_interpreter();
        for (const std::wstring& candidate : fixed_candidates) {
            ASSERT_FALSE(exists(candidate)) << "this prefix has an interpreter of its own at " << narrow(candidate);
        }
        folder_ = vesk::test::to_path_string(temp_.path());
        empty_folder_ = folder_ + L"\\empty";
        ASSERT_TRUE(CreateDirectoryW(empty_folder_.c_str(), nullptr));
    }
    void TearDown() override { remove_planted_interpreter(); }

    /// The launcher copied into `where`, with a script beside it.
    std::wstring place_launcher(const std::wstring& where) {
        const std::wstring launcher = where + L"\\vesk_launcher.exe";
        copy(launcher_built, launcher);
        write_empty_file(where + L"\\vesk_qt.py");
        return launcher;
    }

    vesk::test::TempDir temp_;
    std::wstring folder_;
    std::wstring empty_folder_; // a search path with nothing on it
};

struct RawArgumentsCase {
    const char* what;
    bool quoted_program;
    std::wstring after_program; // raw, right after the program name
    std::wstring expected_tail; // after the quoted script path
};

TEST_F(LauncherProcess, FixedInterpreterGetsTheArgumentsRaw) {
    CreateDirectoryW(planted_folder.c_str(), nullptr);
    copy(fake_python_built, planted_interpreter);
    const std::wstring launcher = place_launcher(folder_);
    const RawArgumentsCase cases[] = {
        {"no arguments", true, L"", L""},
        {"only blanks after the program", true, L" \t  ", L""},
        {"blanks before the arguments", true, L"   \t a b", L" a b"},
        {"quotes, backslashes, runs and trailing blanks", true, L" \"C:\\My Files\\\"  x\\\\\"y\\\"   z  ",
         L" \"C:\\My Files\\\"  x\\\\\"y\\\"   z  "},
        {"an unquoted program", false, L"  --open a.vsk", L" --open a.vsk"},
        // The name ends at the first blank outside quotation marks, not at the closing mark.
        {"text glued to the quoted program", true, L"x --open", L" --open"},
    };
    for (const RawArgumentsCase& row : cases) {
        SCOPED_TRACE(row.what);
        const std::wstring program = row.quoted_program ? L"\"" + launcher + L"\"" : launcher;
        const DWORD exit_code = run(program + row.after_program, empty_folder_, folder_);
        EXPECT_EQ(exit_code, 0u);
        if (exit_code != 0) {
            continue;
        }
        EXPECT_EQ(recorded_command_line(planted_folder),
                  L"\"C:\\Python314\\python.exe\" \"" + folder_ + L"\\vesk_qt.py\"" + row.expected_tail);
    }
}

TEST_F(LauncherProcess, SearchPathInterpreterAndBuildFolderScript) {
    const std::wstring python_folder = folder_ + L"\\Python On The Path";
    ASSERT_TRUE(CreateDirectoryW(python_folder.c_str(), nullptr));
    copy(fake_python_built, python_folder + L"\\pythonw.exe");
    const std::wstring launcher = place_launcher(folder_);
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\vesk_build").c_str(), nullptr));
    write_empty_file(folder_ + L"\\vesk_build\\vesk_qt.py");

    EXPECT_EQ(run(L"\"" + launcher + L"\"", empty_folder_ + L";" + python_folder, folder_), 0u);
    EXPECT_EQ(recorded_command_line(python_folder),
              L"\"" + python_folder + L"\\pythonw.exe\" \"" + folder_ + L"\\vesk_build\\vesk_qt.py\"");
}

TEST_F(LauncherProcess, NoInterpreterAnywhereEndsWithOne) {
    const std::wstring launcher = place_launcher(folder_);
    // Headless, the failure box returns at once.
    EXPECT_EQ(run(L"\"" + launcher + L"\" --open a.vsk", empty_folder_, folder_), 1u);
}

} // namespace
