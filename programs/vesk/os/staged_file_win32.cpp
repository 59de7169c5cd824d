// Windows: CREATE_NEW, so the name taken is new; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING gives the final name.
#if defined(_WIN32)

#include <windows.h>

#include <string>

#include "os/staged_file.hpp"
#include "os/windows_message.hpp"

namespace vesk::cli {
namespace {

// Writes go to a new file in the target's folder, which takes the target's name only at the end.
// The calls run create, write as often as needed, then commit. The raw handle and the temporary
// name record what is still owed: the destructor closes the one if open and deletes the other if
// not empty, so a failed write or commit leaves its cleanup there.
HANDLE handle_of(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }

constexpr std::intptr_t closed = -1; // INVALID_HANDLE_VALUE's value

} // namespace

StagedFile::~StagedFile() {
    // The handle must go first: it was opened with no sharing, and the delete would fail while it
    // is open.
    if (raw_ != closed) {
        CloseHandle(handle_of(raw_));
    }
    if (!temporary_.empty()) {
        DeleteFileW(temporary_.c_str());
    }
}

bool StagedFile::create(const NativePath& target, std::string& problem) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // A short name, since the target's own may already be as long as a name may be.
        const NativePath name = target.substr(0, target.find_last_of(L"\\/") + 1) + L".vesk-part-" +
                                std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            raw_ = reinterpret_cast<std::intptr_t>(handle);
            temporary_ = name;
            target_ = target;
            return true;
        }
        const DWORD error = GetLastError();
        // Only a name already taken is worth another attempt; any other error would meet the next
        // name too.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            problem = windows_message(error);
            return false;
        }
    }
    problem = "no free temporary name beside it";
    return false;
}

bool StagedFile::write(const void* bytes, std::size_t size, std::string& problem) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // WriteFile counts in a DWORD, so a larger size goes in parts: 2.5 GiB takes at least
        // three calls.
        const DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD done = 0;
        if (WriteFile(handle_of(raw_), next, part, &done, nullptr) == 0 || done == 0) {
            problem = windows_message(GetLastError());
            return false;
        }
        next += done;
        size -= done;
    }
    return true;
}

bool StagedFile::commit(std::string& problem) {
    const HANDLE handle = handle_of(raw_);
    // Forgotten before the close, so that the destructor cannot close the same handle twice.
    raw_ = closed;
    if (CloseHandle(handle) == 0 ||
        MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    temporary_.clear();
    return true;
}

} // namespace vesk::cli

#endif
