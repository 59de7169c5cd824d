// Windows: the files service.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "os/files.hpp"
#include "os/win32_support.hpp"

namespace vesk::cli {

// Windows: the volume serial number and file index of an open handle. The
// handle asks for no data access and shares everything, so it can be opened on
// a file that another program holds; backup semantics let it open a folder.

std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::not_follow) {
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    const Win32Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, flags, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.is_open() || GetFileInformationByHandle(handle.get(), &info) == 0) {
        problem = windows_message(GetLastError());
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Windows: one handle's information for the metadata, SetFileTime and the
// read-only attribute to restore it, CreateHardLinkW, and the final path of a
// handle for the real place of a name.

namespace {

constexpr std::uint64_t ticks_per_second = 10'000'000; // FILETIME counts 100 ns

FileTime time_of(std::uint64_t ticks) {
    return {static_cast<std::int64_t>(ticks / ticks_per_second),
            static_cast<std::uint32_t>(ticks % ticks_per_second * 100)};
}

FileTime time_of(const FILETIME& time) {
    return time_of((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

/// Opens a file or folder itself (not what a link leads to) for `access` only.
HANDLE open_entry(const NativePath& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool failed(std::string& problem, std::string_view what = {}) {
    problem = std::string(what) + windows_message(GetLastError());
    return false;
}

} // namespace

std::string describe(const FileTime& time) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09u s since 1601", static_cast<long long>(time.seconds),
                  time.nanoseconds);
    return text;
}

const char* const permissions_name = "read-only attributes";
const bool symbolic_links_kept = false;

bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    const Win32Handle handle(open_entry(path, FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.is_open() || GetFileInformationByHandle(handle.get(), &info) == 0) {
        return failed(problem);
    }
    metadata.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    metadata.modified = time_of(info.ftLastWriteTime);
    metadata.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    metadata.link_count = info.nNumberOfLinks;
    metadata.identity = {info.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) == 0) {
        return failed(problem);
    }
    metadata.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    metadata.modified = time_of(data.ftLastWriteTime);
    metadata.permissions = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    return true;
}

bool owners_can_be_kept() { return false; }

bool restore_metadata(const HeldFolder& folder, const NativePath& relative, FileMetadata& metadata, bool, bool,
                      std::string& problem, const FileMetadata*, const std::function<void()>& before_times) {
    const NativePath path = folder.name_below(relative);
    if (before_times) {
        before_times(); // nothing more is kept here (attributes_not_kept), but in the same order
    }
    {
        // The time first: a read-only file still takes new attributes.
        const Win32Handle handle(open_entry(path, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES));
        const FileTime& wanted = metadata.modified;
        if (wanted.seconds < 0 || static_cast<std::uint64_t>(wanted.seconds) > INT64_MAX / ticks_per_second - 1) {
            problem = "cannot set its modification time: " + describe(wanted) + " is past what Windows holds";
            return false;
        }
        const std::uint64_t ticks = static_cast<std::uint64_t>(wanted.seconds) * ticks_per_second + wanted.nanoseconds / 100;
        const FILETIME modified{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        if (!handle.is_open() || SetFileTime(handle.get(), nullptr, nullptr, &modified) == 0) {
            return failed(problem, "cannot set its modification time: ");
        }
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return failed(problem, "cannot read its attributes: ");
    }
    const DWORD wanted = metadata.permissions != 0 ? attributes | FILE_ATTRIBUTE_READONLY
                                                   : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && SetFileAttributesW(path.c_str(), wanted) == 0) {
        return failed(problem, "cannot set its read-only attribute: ");
    }
    return true;
}

bool read_link(const NativePath&, NativePath&, std::string& problem) {
    problem = "symbolic links are not read on Windows";
    return false;
}

bool make_symbolic_link(const NativePath&, const NativePath&, std::string& problem) {
    problem = "symbolic links are not recreated on Windows";
    return false;
}

bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem) {
    if (CreateHardLinkW(path.c_str(), existing.c_str(), nullptr) == 0) {
        return failed(problem);
    }
    return true;
}

std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem) {
    // Follows links: the handle is of what the name finally reaches.
    const Win32Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.is_open()) {
        failed(problem);
        return std::nullopt;
    }
    NativePath result(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), result.data(), static_cast<DWORD>(result.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            failed(problem);
            return std::nullopt;
        }
        if (length < result.size()) {
            result.resize(length);
            return result;
        }
        result.resize(length); // the size it needs, its terminating NUL included
    }
}

// Windows: the folder read through GetFileInformationByHandleEx, whose entries
// carry each one's attributes, times, size and file ID: all of what roundtrip
// keeps, with no file opened. A reparse point (a symbolic link or a junction)
// is listed as a link and never entered.

namespace {

EntryKind kind_of(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::folder;
    }
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::other : EntryKind::file;
}

bool is_dot_or_dot_dot(const wchar_t* name, std::size_t length) {
    return (length == 1 && name[0] == L'.') || (length == 2 && name[0] == L'.' && name[1] == L'.');
}

FileTime time_of(LARGE_INTEGER time) { return time_of(static_cast<std::uint64_t>(time.QuadPart)); }

} // namespace

bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem,
                 Links links, const FileIdentity* expected) {
    // A folder its parent listed is opened as itself (a junction put in its
    // place is not entered) and held, without delete sharing, while it is
    // listed: it cannot be renamed or swapped until its entries are read. The
    // window that remains: the entries are then reached by their paths again
    // (the library takes paths), so a subfolder swapped after its own listing
    // is caught only by its identity check when it is listed in turn, and a
    // file by ListedFile's.
    const bool as_itself = links == Links::not_follow || expected != nullptr;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (as_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | (as_itself ? 0 : FILE_SHARE_DELETE);
    const Win32Handle handle(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, sharing,
                                         nullptr, OPEN_EXISTING, flags, nullptr));
    if (!handle.is_open()) {
        problem = windows_message(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION here{};
    if (GetFileInformationByHandle(handle.get(), &here) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    const FileIdentity identity{here.dwVolumeSerialNumber,
                                (static_cast<std::uint64_t>(here.nFileIndexHigh) << 32) | here.nFileIndexLow};
    if ((as_itself && (here.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
        (expected != nullptr && identity != *expected)) {
        problem = "changed while it was listed; left out";
        return false;
    }
    constexpr DWORD buffer_size = 64 * 1024;
    const auto buffer = std::make_unique<std::uint64_t[]>(buffer_size / sizeof(std::uint64_t)); // aligned
    auto* const bytes = reinterpret_cast<unsigned char*>(buffer.get());
    for (auto kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(handle.get(), kind, bytes, buffer_size) != 0; kind = FileIdBothDirectoryInfo) {
        for (DWORD offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
            const std::size_t length = info->FileNameLength / sizeof(wchar_t);
            if (!is_dot_or_dot_dot(info->FileName, length)) {
                ListedEntry listed{NativePath(info->FileName, length), kind_of(info->FileAttributes), true,
                                   static_cast<std::uint64_t>(info->EndOfFile.QuadPart), {}};
                listed.has_metadata = true;
                listed.metadata.size = listed.size;
                listed.metadata.modified = time_of(info->LastWriteTime);
                listed.metadata.permissions = (info->FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
                listed.metadata.link_count = 0;
                listed.metadata.identity = {here.dwVolumeSerialNumber,
                                            static_cast<std::uint64_t>(info->FileId.QuadPart)};
                entries.push_back(std::move(listed));
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            offset += info->NextEntryOffset;
        }
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) {
        problem = windows_message(error);
        return false;
    }
    return true;
}

// Windows: the file opened itself (FILE_FLAG_OPEN_REPARSE_POINT, so a link or
// junction put in its place is opened as what it is, not followed) and judged
// by its volume serial number and file index, and held open without delete
// sharing, so that it cannot be renamed or replaced while the run uses it.
//
// The window that remains: the library opens the file again by its path, and
// the tool's own reads do too, so a folder on that path swapped for a
// junction between this check and those opens would lead them elsewhere. The
// handle here does not close it; only opening by handle would.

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

FileTime modified(const BY_HANDLE_FILE_INFORMATION& info) { return time_of(info.ftLastWriteTime); }

} // namespace

// Windows, simply: a held folder is its path, checked to be a folder, whose
// names below are resolved again from it; the lock is a handle on it that
// shares no delete access (see lock()).

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : raw_(other.raw_), path_(std::move(other.path_)), identity_(other.identity_) {
    other.raw_ = closed;
    other.path_.clear();
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        close_raw(raw_);
        raw_ = other.raw_;
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        other.raw_ = closed;
        other.path_.clear();
    }
    return *this;
}

HeldFolder::~HeldFolder() { close_raw(raw_); }

bool HeldFolder::open(const NativePath& path, std::string& problem) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        problem = attributes == INVALID_FILE_ATTRIBUTES ? windows_message(GetLastError()) : "not a folder";
        return false;
    }
    *this = HeldFolder();
    path_ = path;
    return true;
}

HeldOpen HeldFolder::open_folder(const NativePath& name, const FileIdentity* expected, HeldFolder& child,
                                 std::string& problem) const {
    const NativePath path = join(path_, name);
    FileMetadata found;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        problem = windows_message(error);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? HeldOpen::missing : HeldOpen::failed;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = "is not the folder listed";
        return HeldOpen::changed;
    }
    if (!read_metadata(path, found, problem)) {
        return HeldOpen::failed;
    }
    if (expected != nullptr && found.identity != *expected) {
        problem = "is not the folder listed";
        return HeldOpen::changed;
    }
    child = HeldFolder();
    child.path_ = path;
    child.identity_ = found.identity;
    return HeldOpen::opened;
}

HeldOpen HeldFolder::make_folder(const NativePath& name, HeldFolder& child, std::string& problem) const {
    const NativePath path = join(path_, name);
    if (CreateDirectoryW(path.c_str(), nullptr) == 0) {
        const DWORD error = GetLastError();
        problem = windows_message(error);
        return error == ERROR_ALREADY_EXISTS ? HeldOpen::changed : HeldOpen::failed;
    }
    return open_folder(name, nullptr, child, problem);
}

bool HeldFolder::metadata(FileMetadata& metadata, std::string& problem) const {
    return read_metadata(path_, metadata, problem);
}

bool HeldFolder::entry_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem,
                                EntryKind* kind) const {
    const NativePath path = name_below(name);
    if (!read_metadata(path, metadata, problem)) {
        return false;
    }
    if (kind != nullptr) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        *kind = attributes == INVALID_FILE_ATTRIBUTES                ? EntryKind::unreadable
                : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::link
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0     ? EntryKind::folder
                                                                   : EntryKind::file;
    }
    return true;
}

bool HeldFolder::entry_kept_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem) const {
    return read_kept_metadata(name_below(name), metadata, problem);
}

bool HeldFolder::entry_link(const NativePath& name, NativePath& target, std::string& problem) const {
    return read_link(join(path_, name), target, problem);
}

bool HeldFolder::list(std::vector<ListedEntry>& entries, std::string& problem) const {
    // A folder opened below another is listed as itself and only while it is
    // still the folder it was opened as (list_folder holds it meanwhile, sharing
    // no delete access). A locked folder is held by its lock handle, which asks
    // for delete access itself, so it cannot be swapped and is listed as it is.
    const bool locked = raw_ != closed;
    return identity_ && !locked ? list_folder(path_, entries, problem, Links::not_follow, &*identity_)
                                : list_folder(path_, entries, problem);
}

// Windows: the lock is a handle asking for delete access and sharing read and
// write but not delete. A second run asks for the same and meets a sharing
// violation; files and folders below are made and written as before, and the
// folder itself cannot be renamed or removed while the handle is open.
FolderLock HeldFolder::lock(std::string& problem) {
    const HANDLE handle = CreateFileW(path_.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        problem = windows_message(error);
        return error == ERROR_SHARING_VIOLATION ? FolderLock::busy : FolderLock::unsupported;
    }
    close_raw(raw_);
    raw_ = reinterpret_cast<std::intptr_t>(handle);
    return FolderLock::locked;
}

NativePath HeldFolder::name_below(const NativePath& relative) const {
    return relative.empty() ? path_ : join(path_, relative);
}

ListedFile::ListedFile(ListedFile&& other) noexcept
    : raw_(other.raw_), library_name_(std::move(other.library_name_)), folder_(std::move(other.folder_)),
      folder_raw_(other.folder_raw_), name_(std::move(other.name_)) {
    other.raw_ = closed;
}

ListedFile::~ListedFile() { close_raw(raw_); }

ListedOpen ListedFile::open(const HeldFolder& root, const NativePath& relative, const FileMetadata& listed,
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

// Windows: files are opened by their paths, so a held parent saves nothing,
// and every file the library reads is opened and checked here first.
ListedOpen ListedFile::open(HeldParent&, const HeldFolder& root, const NativePath& relative,
                            const FileMetadata& listed, std::string& problem) {
    return open(root, relative, listed, problem);
}

ListedOpen ListedFile::reach(HeldParent&, const HeldFolder& root, const NativePath& relative,
                             const FileMetadata& listed, std::string& problem) {
    return open(root, relative, listed, problem);
}

bool ListedFile::read_part(std::uint64_t offset, void* into, std::size_t size, std::size_t& got,
                           std::string& problem) const {
    got = 0;
    const Win32Handle file(CreateFileW(library_name_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!file.is_open() || SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    while (got < size) {
        DWORD done = 0;
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
        if (ReadFile(file.get(), static_cast<char*>(into) + got, asked, &done, nullptr) == 0) {
            problem = windows_message(GetLastError());
            return false;
        }
        if (done == 0) {
            break;
        }
        got += done;
    }
    return true;
}

bool ListedFile::read_once(std::uint64_t offset, void* into, std::size_t size, std::size_t& got,
                           std::string& problem) const {
    return read_part(offset, into, size, got, problem);
}

namespace {

/// `relative` below `root` opened as itself (a link or junction is not
/// followed) for its attributes; `name` gets its path and `raw` its handle.
bool open_as_itself(NativePath& name, std::intptr_t& raw, const HeldFolder& root, const NativePath& relative,
                    std::string& problem) {
    name = join(root.path(), relative);
    const HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem = windows_message(GetLastError());
        return false;
    }
    raw = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

} // namespace

ListedOpen open_made(ListedFile& file, HeldParent&, const HeldFolder& root, const NativePath& relative,
                     std::string& problem) {
    return open_as_itself(file.library_name_, file.raw_, root, relative, problem) ? ListedOpen::opened
                                                                                    : ListedOpen::failed;
}

// Windows: the first read opened as ListedFile::open opens, judged by the handle alone.

HeldParent::~HeldParent() = default; // files are opened by their paths here

ListedOpen open_first_read(ListedFile& file, HeldParent&, const HeldFolder& root, const NativePath& relative,
                           std::uint64_t size, FileMetadata& found, std::string& problem) {
    if (!open_as_itself(file.library_name_, file.raw_, root, relative, problem)) {
        return ListedOpen::failed;
    }
    const HANDLE handle = handle_of(file.raw_);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        problem = windows_message(GetLastError());
        return ListedOpen::failed;
    }
    const bool regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (!regular || file_size(info) != size) {
        return ListedOpen::changed;
    }
    found.size = file_size(info);
    found.modified = modified(info);
    found.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    found.link_count = info.nNumberOfLinks;
    found.identity = {info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return ListedOpen::opened;
}

bool read_head(const ListedFile& file, void* into, std::size_t size, std::size_t& got, std::string& problem) {
    std::FILE* const stream = file.stream();
    if (stream == nullptr) {
        problem = windows_message(GetLastError());
        return false;
    }
    got = std::fread(into, 1, size, stream);
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) {
        problem = "the read failed";
        return false;
    }
    return true;
}

std::size_t files_open_at_once() { return std::size_t{1} << 16; } // handles are bound by memory alone

// Windows: _wfopen takes the name's UTF-16 whole.

std::FILE* open_for_reading(const NativePath& path) { return _wfopen(path.c_str(), L"rb"); }

// Windows: CREATE_NEW, so the name taken is new; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING gives the final name.

void abandon_staged_files() {} // no interrupt is waited for on Windows

StagedFile::~StagedFile() {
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

bool StagedFile::write_at(std::uint64_t offset, const void* bytes, std::size_t size, std::string& problem) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // On a handle opened for synchronous use the offset of an OVERLAPPED
        // makes the write positioned, and the call returns once it is done.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD done = 0;
        if (WriteFile(handle_of(raw_), next, part, &done, &at) == 0 || done == 0) {
            problem = windows_message(GetLastError());
            return false;
        }
        next += done;
        offset += done;
        size -= done;
    }
    return true;
}

bool StagedFile::skip(std::uint64_t size, std::string& problem) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(size);
    if (SetFilePointerEx(handle_of(raw_), distance, nullptr, FILE_CURRENT) == 0 ||
        SetEndOfFile(handle_of(raw_)) == 0) {
        problem = windows_message(GetLastError());
        return false;
    }
    return true;
}

bool StagedFile::commit(std::string& problem) {
    const HANDLE handle = handle_of(raw_);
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
