// POSIX: readdir's entry types, with no call per entry; each regular file's
// size is asked for afterwards, so that many can be asked at once.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/folder_listing.hpp"

namespace vesk::cli {
namespace {

// Lists a folder from the types readdir hands out and asks for a stat only where the file system
// gives no type. Regular files whose type was known come back unsized, and file_entry_size fetches
// their length later. An entry whose stat fails is listed as unreadable and does not end the
// listing, whereas a failed read of the folder does, leaving the entries found so far in the
// vector.
EntryKind kind_of(mode_t mode) {
    return S_ISDIR(mode)   ? EntryKind::folder
           : S_ISREG(mode) ? EntryKind::file
           : S_ISLNK(mode) ? EntryKind::link
                           : EntryKind::other;
}

} // namespace

bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed by hand.
    DIR* const listing = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
    if (listing == nullptr) {
        problem = std::strerror(errno);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be zero before the call.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        // Devices, pipes and sockets match no branch below and stay `other`.
        ListedEntry listed{name, EntryKind::other, false, 0, {}};
        if (entry->d_type == DT_DIR) {
            listed.kind = EntryKind::folder;
        } else if (entry->d_type == DT_REG) {
            listed.kind = EntryKind::file;
        } else if (entry->d_type == DT_LNK) {
            listed.kind = EntryKind::link;
        } else if (entry->d_type == DT_UNKNOWN) { // the file system does not say
            struct stat info {};
            if (::fstatat(descriptor, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                listed.kind = EntryKind::unreadable;
                listed.problem = std::strerror(errno);
            } else {
                listed.kind = kind_of(info.st_mode);
                listed.sized = true;
                listed.size = static_cast<std::uint64_t>(info.st_size);
            }
        }
        entries.push_back(std::move(listed));
        errno = 0;
    }
    // Saved first, since closedir may set errno itself.
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
        problem = std::strerror(read_error);
        return false;
    }
    return true;
}

bool file_entry_size(const NativePath& path, std::uint64_t& size, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    // The name may have been replaced since the listing, so the type is checked again.
    if (!S_ISREG(info.st_mode)) {
        problem = "is no longer a regular file";
        return false;
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

} // namespace vesk::cli

#endif
