// Windows: the folder read through GetFileInformationByHandleEx, whose entries
// carry each one's attributes, times, size and file ID: all of what roundtrip
// keeps, with no file opened. A reparse point (a symbolic link or a junction)
// is listed as a link and never entered.
#if defined(_WIN32)

#include <windows.h>

#include <memory>

#include "os/folder_listing.hpp"
#include "os/win32_handle.hpp"
#include "os/windows_message.hpp"

namespace vesk::cli {
namespace {

// Reads a folder in blocks of packed records and turns each into an entry that already holds its
// size and metadata. Attributes alone decide the kind, and the reparse test comes first because a
// junction also carries the directory attribute and would otherwise be taken for a folder. The
// folder's own handle supplies the volume serial that the records lack. file_entry_size asks by
// name for a single file and refuses folders and links.
EntryKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::folder;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::other : EntryKind::file;
}

// The length is needed because names in the records have no terminating NUL.
bool is_dot_or_dot_dot(const wchar_t* name, std::size_t length) {
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

std::int64_t ticks(LARGE_INTEGER time) { return static_cast<std::int64_t>(time.QuadPart); }

} // namespace

bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem) {
    // Without the reparse flag, a link given as the folder itself is followed; only the entries
    // inside are kept from being followed.
    const Win32Handle handle(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.is_open()) {
        problem = windows_message(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION here{};
    if (GetFileInformationByHandle(handle.get(), &here) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    constexpr DWORD buffer_size = 64 * 1024;
    // 65,536 bytes as 8,192 elements of 64 bits, because the records hold 64-bit fields and must
    // start on such a boundary.
    const auto buffer = std::make_unique<std::uint64_t[]>(buffer_size / sizeof(std::uint64_t)); // aligned
    auto* const bytes = reinterpret_cast<unsigned char*>(buffer.get());
    // The restart class begins the scan at the first entry; the later calls carry on from where
    // the last one stopped.
    for (auto kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(handle.get(), kind, bytes, buffer_size) != 0; kind = FileIdBothDirectoryInfo) {
        for (DWORD offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
            // FileNameLength counts bytes: 10 means 5 UTF-16 units.
            const std::size_t length = info->FileNameLength / sizeof(wchar_t);
            if (!is_dot_or_dot_dot(info->FileName, length)) {
                ListedEntry listed{NativePath(info->FileName, length), kind_of(info->FileAttributes), true,
                                   static_cast<std::uint64_t>(info->EndOfFile.QuadPart), {}};
                listed.has_metadata = true;
                listed.metadata.size = listed.size;
                listed.metadata.modified = ticks(info->LastWriteTime);
                listed.metadata.permissions = (info->FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
                listed.metadata.link_count = 0;
                // Same form as in read_metadata, volume serial and then a 64-bit file number.
                listed.metadata.identity = {here.dwVolumeSerialNumber,
                                            static_cast<std::uint64_t>(info->FileId.QuadPart)};
                entries.push_back(std::move(listed));
            }
            // Zero marks the last record of this block, not of the folder. Otherwise the offset
            // counts from the current record, so it is added up.
            if (info->NextEntryOffset == 0) {
                break;
            }
            offset += info->NextEntryOffset;
        }
    }
    // The loop ends only when a call fails, and running out of entries is the one failure that
    // means success. The error must be read before any other system call.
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
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        problem = "is no longer a regular file";
        return false;
    }
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

} // namespace vesk::cli

#endif
