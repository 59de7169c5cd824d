// The Win32 calls behind the launcher keep the contracts its retries rely on:
// a search that needs more room says how much, a cut module path fills the
// buffer, and a drive's root keeps its backslash. No process can be started
// from a path beyond MAX_PATH, so the long paths are checked here, in-process.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher.hpp"
#include "support/test_support.hpp"
#include "win32_host.hpp"

namespace {

using vesk::launcher::Win32Host;

/// `base` and a chain of folders under it whose full path is longer than `length`.
std::wstring deep_folder(const std::wstring& base, std::size_t length) {
    std::wstring path = base;
    while (path.size() <= length) {
        path += L"\\a-folder-name-of-forty-characters-------";
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            ADD_FAILURE() << "cannot create a folder, error " << GetLastError();
            break;
        }
    }
    return path;
}

/// Sets PATH for this process while it lives.
class ScopedPath {
public:
    explicit ScopedPath(const std::wstring& value) {
        saved_.resize(32768);
        saved_.resize(GetEnvironmentVariableW(L"PATH", saved_.data(), static_cast<DWORD>(saved_.size())));
        SetEnvironmentVariableW(L"PATH", value.c_str());
    }
    ~ScopedPath() { SetEnvironmentVariableW(L"PATH", saved_.c_str()); }

private:
    std::wstring saved_;
};

TEST(Win32Host, SearchTellsTheRoomItNeedsAndTheLauncherFetchesTheWholePath) {
    for (const wchar_t* fixed : {L"C:\\Python314\\pythonw.exe", L"C:\\Python314\\python.exe",
                                 L"C:\\Python313\\pythonw.exe", L"C:\\Python312\\pythonw.exe"}) {
        ASSERT_FALSE(PathFileExistsW(fixed));
    }
    vesk::test::TempDir temp;
    const std::wstring folder = deep_folder(vesk::test::to_path_string(temp.path()), 400);
    const std::wstring interpreter = folder + L"\\pythonw.exe";
    vesk::test::write_file(std::filesystem::path(interpreter), vesk::test::bytes_of("MZ"));
    ScopedPath path(folder);

    Win32Host host;
    std::wstring buffer(260, L'\0');
    EXPECT_EQ(host.search_path(L"pythonw.exe", buffer.data(), 260), interpreter.size() + 1);
    EXPECT_EQ(vesk::launcher::find_interpreter(host), interpreter);
}

TEST(Win32Host, ModulePathThatDoesNotFitFillsTheBuffer) {
    Win32Host host;
    std::wstring whole(32768, L'\0');
    const std::uint32_t length = host.module_file_name(whole.data(), 32768);
    ASSERT_GT(length, 0u);
    std::wstring cut(length, L'\0');
    EXPECT_EQ(host.module_file_name(cut.data(), length), length);
    std::wstring fitting(length + 1, L'\0');
    EXPECT_EQ(host.module_file_name(fitting.data(), length + 1), length);
}

TEST(Win32Host, RemoveFileSpecKeepsTheBackslashOfADrivesRoot) {
    struct Case {
        std::wstring path, folder;
    } cases[] = {
        {L"C:\\VESK\\vesk_launcher.exe", L"C:\\VESK"},
        {L"C:\\vesk_launcher.exe", L"C:\\"},
        {L"C:\\" + std::wstring(300, L'x') + L"\\vesk_launcher.exe", L"C:\\" + std::wstring(300, L'x')},
    };
    Win32Host host;
    for (Case& row : cases) {
        SCOPED_TRACE(row.folder.size());
        std::wstring path = row.path;
        host.remove_file_spec(path.data());
        EXPECT_EQ(std::wstring(path.c_str()), row.folder);
    }
}

TEST(Win32Host, PathExistsForFilesAndFolders) {
    vesk::test::TempDir temp;
    const std::wstring folder = vesk::test::to_path_string(temp.path());
    vesk::test::write_file(temp / "vesk_qt.py", {});
    Win32Host host;
    EXPECT_TRUE(host.path_exists(folder.c_str()));
    EXPECT_TRUE(host.path_exists((folder + L"\\vesk_qt.py").c_str()));
    EXPECT_FALSE(host.path_exists((folder + L"\\vesk_build\\vesk_qt.py").c_str()));
}

} // namespace
