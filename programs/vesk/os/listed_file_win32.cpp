// Windows: the file opened itself (FILE_FLAG_OPEN_REPARSE_POINT, so a link or
// junction put in its place is opened as what it is, not followed) and judged
// by its volume serial number and file index, and held open without delete
// sharing, so that it cannot be renamed or replaced while the run uses it.
//
// The window that remains: the library opens the file again by its path, and
// the tool's own reads do too, so a folder on that path swapped for a
// junction between this check and those opens would lead them elsewhere. The
// handle here does not close it; only opening by handle would.
#if defined(_WIN32)

#include <windows.h>

#include "os/listed_file.hpp"
#include "os/windows_message.hpp"

namespace vesk::cli {
namespace {

HANDLE handle_of(std::intptr_t raw) { return reinterpret_cast<HANDLE>(raw); }

constexpr std::intptr_t closed = -1; // INVALID_HANDLE_VALUE's value

void close_raw(std::intptr_t raw) {
    if (raw != closed) {
        CloseHandle(handle_of(raw));
    }
}

std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::int64_t modified(const BY_HANDLE_FILE_INFORMATION& info) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                     info.ftLastWriteTime.dwLowDateTime);
}

} // namespace

SourceRoot::SourceRoot(SourceRoot&& other) noexcept : raw_(other.raw_), path_(std::move(other.path_)) {
    other.raw_ = closed;
}

SourceRoot::~SourceRoot() = default;

bool SourceRoot::open(const NativePath& path, std::string& problem) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = attributes == INVALID_FILE_ATTRIBUTES ? windows_message(GetLastError()) : "not a folder";
        return false;
    }
    path_ = path;
    return true;
}

ListedFile::ListedFile(ListedFile&& other) noexcept
    : raw_(other.raw_), library_name_(std::move(other.library_name_)) {
    other.raw_ = closed;
}

ListedFile::~ListedFile() { close_raw(raw_); }

ListedOpen ListedFile::open(const SourceRoot& root, const NativePath& relative, const FileMetadata& listed,
                            std::string& problem) {
    library_name_ = join(root.path(), relative);
    const HANDLE handle = CreateFileW(library_name_.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem = windows_message(GetLastError());
        return ListedOpen::failed;
    }
    raw_ = reinterpret_cast<std::intptr_t>(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        problem = windows_message(GetLastError());
        return ListedOpen::failed;
    }
    const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const bool regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular || info.dwVolumeSerialNumber != listed.identity.volume || index != listed.identity.index ||
        file_size(info) != listed.size || modified(info) != listed.modified) {
        return ListedOpen::changed;
    }
    return ListedOpen::opened;
}

bool ListedFile::unchanged(const FileMetadata& listed) const {
    BY_HANDLE_FILE_INFORMATION info{};
    return raw_ != closed && GetFileInformationByHandle(handle_of(raw_), &info) != 0 &&
           file_size(info) == listed.size && modified(info) == listed.modified;
}

std::FILE* ListedFile::stream() const { return _wfopen(library_name_.c_str(), L"rb"); }

std::size_t files_open_at_once() { return std::size_t{1} << 16; } // handles are bound by memory alone

} // namespace vesk::cli

#endif
