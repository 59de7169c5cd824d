// Windows: FindFirstFileExW, whose listing carries each entry's attributes and
// size. A reparse point (a symbolic link or a junction) is listed as a link
// and never entered.
#if defined(_WIN32)

#include <windows.h>

#include "folder_listing.hpp"

namespace vesk::cli {
namespace {

std::string windows_message(DWORD code) {
    char* text = nullptr;
    // With the allocate flag the system makes the buffer and stores its address in `text`, hence
    // the cast; LocalFree must release it, and accepts the null left by a failure.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length == 0 ? "error " + std::to_string(code) : std::string(text, length);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// The reparse bit is tested first because a junction or folder link carries the directory bit too:
// 0x410 holds both and gives link, so scan_tree does not walk into it.
EntryKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::folder;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::other : EntryKind::file;
}

/// Ends a search however the listing ends.
struct SearchCloser {
    HANDLE search;
    ~SearchCloser() { FindClose(search); }
};

bool is_dot_or_dot_dot(const wchar_t* name) {
    // The third unit is read only after two dots, so the test never passes the terminator; "..."
    // and ".a" are ordinary names.
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

} // namespace

bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem) {
    const NativePath pattern = join(folder.native(), L"*");
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) { // an empty root folder lists not even "."
            return true;
        }
        problem = windows_message(error);
        return false;
    }
    const SearchCloser closer{search};
    // The first entry came with FindFirstFileExW, so the body runs before the first FindNextFileW;
    // `continue` still fetches the next entry.
    for (bool more = true; more; more = FindNextFileW(search, &found) != 0) {
        if (is_dot_or_dot_dot(found.cFileName)) {
            continue;
        }
        const EntryKind kind = kind_of(found.dwFileAttributes);
        // Widened before the shift, as a DWORD has only 32 bits: high 1 and low 5 give 4294967301.
        const std::uint64_t size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entries.push_back({found.cFileName, kind, kind == EntryKind::file, size, {}});
    }
    // FindNextFileW returns 0 both at the end and on failure, and only this code tells them apart;
    // it is read before `closer` ends the search.
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) {
        problem = windows_message(error);
        return false;
    }
    return true;
}

bool file_entry_size(const NativePath& path, std::uint64_t& size, std::string& problem) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    // The name may have changed hands since it was listed, and the attributes are those of a link
    // itself, whose size is not its target's.
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        problem = "is no longer a regular file";
        return false;
    }
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

} // namespace vesk::cli

#endif
