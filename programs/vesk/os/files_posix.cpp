// POSIX: the files service.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "os/files.hpp"
#include "os/process.hpp"

namespace vesk::cli {

// POSIX: the device and inode that stat and lstat give.

std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem) {
    struct stat info {};
    const int status = links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (status != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// POSIX: lstat, chmod and utimensat; symlink, readlink and link; realpath.

namespace {

FileTime time_of(const timespec& time) {
    return {static_cast<std::int64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

FileMetadata metadata_of(const struct stat& info) {
    FileMetadata metadata;
    metadata.size = static_cast<std::uint64_t>(info.st_size);
    metadata.modified = time_of(info.st_mtim);
    metadata.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    metadata.link_count = static_cast<std::uint32_t>(info.st_nlink);
    metadata.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    metadata.owner = static_cast<std::uint32_t>(info.st_uid);
    metadata.group = static_cast<std::uint32_t>(info.st_gid);
    metadata.changed = time_of(info.st_ctim);
    metadata.sparse = S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_blocks) * 512 <
                                                   static_cast<std::uint64_t>(info.st_size);
    return metadata;
}

} // namespace

std::string describe(const FileTime& time) {
    char text[40];
    if (time.seconds < 0 && time.nanoseconds > 0) { // -1 s and 0.5 s past it reads as @-0.500000000
        std::snprintf(text, sizeof text, "@-%lld.%09u", static_cast<long long>(-(time.seconds + 1)),
                      1'000'000'000u - time.nanoseconds);
    } else {
        std::snprintf(text, sizeof text, "@%lld.%09u", static_cast<long long>(time.seconds), time.nanoseconds);
    }
    return text;
}

const char* const permissions_name = "permission bits";
const bool symbolic_links_kept = true;

bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    metadata = metadata_of(info);
    return true;
}

bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    return read_metadata(path, metadata, problem);
}

bool owners_can_be_kept() {
    constexpr int cap_chown = 0;
    return ::geteuid() == 0 || has_effective_capability(cap_chown);
}

bool restore_metadata(const HeldFolder& held, const NativePath& relative, FileMetadata& wanted, bool link,
                      bool owners, std::string& problem, const FileMetadata* as_written,
                      const std::function<void()>& before_times) {
    const int folder = static_cast<int>(held.raw());
    const char* const path = relative.empty() ? "." : relative.c_str();
    // What the copy holds now: a call that would change nothing is left out.
    struct stat now {};
    const auto read_now = [&] {
        if (::fstatat(folder, path, &now, AT_SYMLINK_NOFOLLOW) == 0) {
            return true;
        }
        problem = std::string("cannot read its owner: ") + std::strerror(errno);
        return false;
    };
    FileMetadata holds;
    if (as_written != nullptr) {
        holds = *as_written;
    } else if (read_now()) {
        holds = metadata_of(now);
    } else {
        return false;
    }
    const auto same_owners = [&] { return holds.owner == wanted.owner && holds.group == wanted.group; };
    // A failed chown is no failure of its own: the owner then differs, which
    // the compare reports, and the set-id bits below are dropped. After one,
    // the owner and the bits it cleared are read again.
    if (owners && !same_owners()) {
        (void)::fchownat(folder, path, static_cast<uid_t>(wanted.owner), static_cast<gid_t>(wanted.group),
                         AT_SYMLINK_NOFOLLOW);
        if (!read_now()) {
            return false;
        }
        holds = metadata_of(now);
    }
    if (!link) {
        if (!same_owners()) {
            wanted.permissions &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
        }
        if (holds.permissions != wanted.permissions) {
            // Read just before: fchmodat has no AT_SYMLINK_NOFOLLOW to give,
            // so it is called only on what is no link.
            if (!read_now()) {
                return false;
            }
            if (!S_ISLNK(now.st_mode) && (now.st_mode & 07777) != static_cast<mode_t>(wanted.permissions) &&
                ::fchmodat(folder, path, static_cast<mode_t>(wanted.permissions), 0) != 0) {
                problem = std::string("cannot set its permissions: ") + std::strerror(errno);
                return false;
            }
        }
    }
    if (before_times) {
        before_times();
    }
    const auto seconds = static_cast<time_t>(wanted.modified.seconds);
    if (static_cast<std::int64_t>(seconds) != wanted.modified.seconds) {
        problem = "cannot set its modification time: " + describe(wanted.modified) + " is past what time_t holds";
        return false;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, static_cast<long>(wanted.modified.nanoseconds)}};
    if (::utimensat(folder, path, times, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = std::string("cannot set its modification time: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool read_link(const NativePath& path, NativePath& target, std::string& problem) {
    target.assign(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        target.resize(target.size() * 2); // may have been cut: ask again with more room
    }
}

bool make_symbolic_link(const NativePath& target, const NativePath& path, std::string& problem) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem) {
    if (::link(existing.c_str(), path.c_str()) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (resolved == nullptr) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return NativePath(resolved.get());
}

// POSIX: readdir's entry types, with no call per entry; each regular file's
// size is asked for afterwards, so that many can be asked at once.

namespace {

EntryKind kind_of(mode_t mode) {
    return S_ISDIR(mode)   ? EntryKind::folder
           : S_ISREG(mode) ? EntryKind::file
           : S_ISLNK(mode) ? EntryKind::link
                           : EntryKind::other;
}

} // namespace

namespace {

/// Lists the folder open as `descriptor`, which it takes and closes.
bool list_descriptor(int descriptor, std::vector<ListedEntry>& entries, std::string& problem) {
    DIR* const listing = descriptor < 0 ? nullptr : ::fdopendir(descriptor);
    if (listing == nullptr) {
        problem = std::strerror(errno);
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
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
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
        problem = std::strerror(read_error);
        return false;
    }
    return true;
}

} // namespace

bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem,
                 Links links, const FileIdentity* expected) {
    // By path: for a folder the caller names, not one below a held folder.
    const bool as_itself = links == Links::not_follow || expected != nullptr;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (as_itself ? O_NOFOLLOW : 0));
    bool swapped = false; // a link, or another folder, where the listing saw this one
    if (descriptor < 0) {
        swapped = as_itself && (errno == ELOOP || errno == ENOTDIR);
    } else if (expected != nullptr) {
        struct stat here {};
        swapped = ::fstat(descriptor, &here) != 0 || metadata_of(here).identity != *expected;
    }
    if (swapped) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        problem = "changed while it was listed; left out";
        return false;
    }
    return list_descriptor(descriptor, entries, problem);
}

// POSIX: openat from SRC's descriptor, one name at a time with O_NOFOLLOW, so
// no link on the way is followed (a swapped folder fails with ELOOP or
// ENOTDIR); O_NONBLOCK, so a FIFO put in a file's place cannot hold the run;
// fstat on the descriptor against the listing. The library is handed
// /proc/self/fd/N, which opens that very file whatever its path now leads to.

namespace {

int fd_of(std::intptr_t raw) { return static_cast<int>(raw); }

bool same_contents_stamp(const struct stat& info, const FileMetadata& listed) {
    return static_cast<std::uint64_t>(info.st_size) == listed.size && time_of(info.st_mtim) == listed.modified &&
           time_of(info.st_ctim) == listed.changed;
}

constexpr int changed_on_the_way = -2; // a link or a non-folder where a folder was

/// `relative` opened from `root` one name at a time, never following a link and
/// never waiting on a FIFO; -1 with `problem` set when it fails, or
/// changed_on_the_way when a name on the way is no longer what it was.
int open_below(const HeldFolder& root, const NativePath& relative, std::string& problem) {
    int folder = fd_of(root.raw());
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = relative.find('/', start);
        const std::string name = relative.substr(start, end == NativePath::npos ? NativePath::npos : end - start);
        const bool last = end == NativePath::npos;
        const int fd = ::openat(folder, name.c_str(),
                                last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                                     : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (folder != fd_of(root.raw())) {
            ::close(folder);
        }
        if (fd < 0) {
            problem = std::strerror(error);
            return error == ELOOP || error == ENOTDIR ? changed_on_the_way : -1;
        }
        if (last) {
            return fd;
        }
        folder = fd;
        start = end + 1;
    }
}

} // namespace

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : raw_(other.raw_), path_(std::move(other.path_)), identity_(other.identity_) {
    other.raw_ = -1;
    other.path_.clear();
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (raw_ >= 0) {
            ::close(fd_of(raw_));
        }
        raw_ = other.raw_;
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        other.raw_ = -1;
        other.path_.clear();
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (raw_ >= 0) {
        ::close(fd_of(raw_));
    }
}

bool HeldFolder::open(const NativePath& path, std::string& problem) {
    // The operand itself is the user's word: a link naming it is followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    *this = HeldFolder();
    raw_ = fd;
    path_ = path;
    return true;
}

HeldOpen HeldFolder::open_folder(const NativePath& name, const FileIdentity* expected, HeldFolder& child,
                                 std::string& problem) const {
    const int fd = ::openat(fd_of(raw_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        problem = std::strerror(error);
        return error == ELOOP || error == ENOTDIR ? HeldOpen::changed
               : error == ENOENT                  ? HeldOpen::missing
                                                  : HeldOpen::failed;
    }
    HeldFolder opened;
    opened.raw_ = fd;
    opened.path_ = path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
        return HeldOpen::failed;
    }
    if (!S_ISDIR(info.st_mode) ||
        (expected != nullptr && (static_cast<std::uint64_t>(info.st_dev) != expected->volume ||
                                 static_cast<std::uint64_t>(info.st_ino) != expected->index))) {
        problem = "is not the folder listed";
        return HeldOpen::changed;
    }
    child = std::move(opened);
    return HeldOpen::opened;
}

HeldOpen HeldFolder::make_folder(const NativePath& name, HeldFolder& child, std::string& problem) const {
    if (::mkdirat(fd_of(raw_), name.c_str(), 0700) != 0) {
        problem = std::strerror(errno);
        return errno == EEXIST ? HeldOpen::changed : HeldOpen::failed;
    }
    HeldFolder made;
    if (open_folder(name, nullptr, made, problem) != HeldOpen::opened) {
        problem = "was taken as soon as it was made";
        return HeldOpen::changed;
    }
    // Nobody but its maker can have put anything in a new 0700 folder of the
    // running user; one that is not such was swapped in after the mkdirat.
    struct stat info {};
    std::vector<ListedEntry> entries;
    std::string ignored;
    if (::fstat(fd_of(made.raw_), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
        !made.list(entries, ignored) || !entries.empty()) {
        problem = "was taken as soon as it was made";
        return HeldOpen::changed;
    }
    child = std::move(made);
    return HeldOpen::opened;
}

bool HeldFolder::metadata(FileMetadata& metadata, std::string& problem) const {
    struct stat info {};
    if (::fstat(fd_of(raw_), &info) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    metadata = metadata_of(info);
    return true;
}

bool HeldFolder::entry_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem,
                                EntryKind* kind) const {
    struct stat info {};
    if (::fstatat(fd_of(raw_), name.empty() ? "." : name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    metadata = metadata_of(info);
    if (kind != nullptr) {
        *kind = kind_of(info.st_mode);
    }
    return true;
}

bool HeldFolder::entry_kept_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem) const {
    return entry_metadata(name, metadata, problem);
}

bool HeldFolder::entry_link(const NativePath& name, NativePath& target, std::string& problem) const {
    target.assign(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(fd_of(raw_), name.c_str(), target.data(), target.size());
        if (length < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        target.resize(target.size() * 2);
    }
}

bool HeldFolder::list(std::vector<ListedEntry>& entries, std::string& problem) const {
    // A listing of its own: fdopendir takes the descriptor it reads.
    return list_descriptor(::openat(fd_of(raw_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), entries, problem);
}

FolderLock HeldFolder::lock(std::string& problem) {
    if (::flock(fd_of(raw_), LOCK_EX | LOCK_NB) == 0) {
        return FolderLock::locked;
    }
    problem = std::strerror(errno);
    return errno == EWOULDBLOCK ? FolderLock::busy : FolderLock::unsupported;
}

NativePath HeldFolder::name_below(const NativePath& relative) const {
    // "/." for the folder itself: the descriptor's own name is a link, which
    // lstat and the like would read as itself.
    return "/proc/self/fd/" + std::to_string(fd_of(raw_)) + "/" + (relative.empty() ? NativePath(".") : relative);
}

ListedFile::ListedFile(ListedFile&& other) noexcept
    : raw_(other.raw_), library_name_(std::move(other.library_name_)), folder_(std::move(other.folder_)),
      folder_raw_(other.folder_raw_), name_(std::move(other.name_)) {
    other.raw_ = -1;
    other.folder_raw_ = -1;
}

ListedFile::~ListedFile() {
    if (raw_ >= 0) {
        ::close(fd_of(raw_));
    }
}

namespace {

bool is_listed(const struct stat& info, const FileMetadata& listed) {
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_dev) == listed.identity.volume &&
           static_cast<std::uint64_t>(info.st_ino) == listed.identity.index && same_contents_stamp(info, listed);
}

/// Whether no user but the running one (and root, who may do anything) can
/// change which file a name in this folder holds: its owner is one of them
/// and neither its group nor others may write it (an access list that lets
/// anyone else write shows as the group's write bit).
bool others_cannot_write(const struct stat& info) {
    static const uid_t running = ::geteuid();
    return (info.st_uid == running || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

struct OpenFolder {
    int fd = -1;
    bool private_to_us = false; // others_cannot_write, of it and of each folder above it
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    OpenFolder(int opened, bool only_us) : fd(opened), private_to_us(only_us) {}
    ~OpenFolder() { ::close(fd); }
};

HeldParent::~HeldParent() = default;

/// The folder of `relative` reached from what `parent` holds: the deepest
/// folder the last file's way shares with it, then one name at a time, no link
/// followed, each folder looked at once as it is opened.
struct HeldParentWalk {
    int folder = -1;             // the file's folder
    bool private_to_us = false;  // whether no other user can write it
    std::shared_ptr<const OpenFolder> held; // null for the root
    NativePath name;             // the file's own name

    ListedOpen walk(HeldParent& parent, const HeldFolder& root, const NativePath& relative, std::string& problem) {
        if (parent.root_ != root.raw()) {
            parent.folders_.clear();
            parent.names_.clear();
            parent.root_ = root.raw();
            struct stat info {};
            parent.root_private_ = ::fstat(fd_of(root.raw()), &info) == 0 && others_cannot_write(info);
        }
        std::size_t level = 0; // how many folders deep the name at `start` is
        std::size_t start = 0;
        for (std::size_t end; (end = relative.find('/', start)) != NativePath::npos; start = end + 1, ++level) {
            const std::string_view step(relative.data() + start, end - start);
            if (level < parent.names_.size() && parent.names_[level] == step) {
                continue;
            }
            parent.names_.resize(level);
            parent.folders_.resize(level);
            const int at = level == 0 ? fd_of(root.raw()) : parent.folders_[level - 1]->fd;
            const NativePath folder_name(step);
            const int fd = ::openat(at, folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                problem = std::strerror(error);
                return error == ELOOP || error == ENOTDIR ? ListedOpen::changed : ListedOpen::failed;
            }
            struct stat info {};
            const bool above = level == 0 ? parent.root_private_ : parent.folders_[level - 1]->private_to_us;
            const bool only_us = above && ::fstat(fd, &info) == 0 && others_cannot_write(info);
            parent.folders_.push_back(std::make_shared<const OpenFolder>(fd, only_us));
            parent.names_.emplace_back(step);
        }
        parent.names_.resize(level);
        parent.folders_.resize(level);
        if (level == 0) {
            folder = fd_of(root.raw());
            private_to_us = parent.root_private_;
        } else {
            held = parent.folders_.back();
            folder = held->fd;
            private_to_us = held->private_to_us;
        }
        name = relative.substr(start);
        return ListedOpen::opened;
    }
};

namespace {

/// Opens `name` in `folder` as a source is opened: no link followed, never
/// waiting on a FIFO.
ListedOpen open_in(int folder, const NativePath& name, std::intptr_t& raw, struct stat& info, std::string& problem) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        problem = std::strerror(error);
        return error == ELOOP ? ListedOpen::changed : ListedOpen::failed;
    }
    raw = fd;
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
        return ListedOpen::failed;
    }
    return ListedOpen::opened;
}

/// Opens `name` in `folder` as open_in does and checks it against `listed`;
/// then `library_name` is the open file's name for the library.
ListedOpen open_listed(int folder, const NativePath& name, const FileMetadata& listed, std::intptr_t& raw,
                       NativePath& library_name, std::string& problem) {
    struct stat info {};
    if (const ListedOpen opened = open_in(folder, name, raw, info, problem); opened != ListedOpen::opened) {
        return opened;
    }
    if (!is_listed(info, listed)) {
        return ListedOpen::changed;
    }
    library_name = "/proc/self/fd/" + std::to_string(fd_of(raw));
    return ListedOpen::opened;
}

} // namespace

ListedOpen ListedFile::open(const HeldFolder& root, const NativePath& relative, const FileMetadata& listed,
                            std::string& problem) {
    const int fd = open_below(root, relative, problem);
    if (fd < 0) {
        return fd == changed_on_the_way ? ListedOpen::changed : ListedOpen::failed;
    }
    raw_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
        return ListedOpen::failed;
    }
    if (!is_listed(info, listed)) {
        return ListedOpen::changed;
    }
    library_name_ = "/proc/self/fd/" + std::to_string(fd);
    return ListedOpen::opened;
}

ListedOpen ListedFile::open(HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                            const FileMetadata& listed, std::string& problem) {
    HeldParentWalk way;
    if (const ListedOpen reached = way.walk(parent, root, relative, problem); reached != ListedOpen::opened) {
        return reached;
    }
    return open_listed(way.folder, way.name, listed, raw_, library_name_, problem);
}

ListedOpen ListedFile::reach(HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                             const FileMetadata& listed, std::string& problem) {
    HeldParentWalk way;
    if (const ListedOpen reached = way.walk(parent, root, relative, problem); reached != ListedOpen::opened) {
        return reached;
    }
    if (!way.private_to_us) {
        return open_listed(way.folder, way.name, listed, raw_, library_name_, problem);
    }
    // As safe as opening it here and checking it, but for the running user: in
    // a folder that no other user can write (nor any folder above it, from the
    // root down), nobody else can put another file, a link or a FIFO under this
    // name. The name is checked against the listing before the library opens
    // it, which keeps out what was put there before, and unchanged() checks it
    // again after the read.
    struct stat info {};
    if (::fstatat(way.folder, way.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = std::strerror(errno);
        return ListedOpen::failed;
    }
    if (!is_listed(info, listed)) {
        return ListedOpen::changed;
    }
    folder_ = std::move(way.held);
    folder_raw_ = way.folder;
    name_ = std::move(way.name);
    library_name_ = "/proc/self/fd/" + std::to_string(way.folder) + "/" + name_;
    return ListedOpen::opened;
}

bool ListedFile::unchanged(const FileMetadata& listed) const {
    struct stat info {};
    if (raw_ >= 0) {
        return ::fstat(fd_of(raw_), &info) == 0 && same_contents_stamp(info, listed);
    }
    return folder_raw_ >= 0 && ::fstatat(fd_of(folder_raw_), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           is_listed(info, listed);
}

std::FILE* ListedFile::stream() const {
    const int copy = raw_ >= 0 ? ::fcntl(fd_of(raw_), F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) {
        return nullptr;
    }
    // The copy shares the file offset: read from the start whatever was read before.
    if (::lseek(copy, 0, SEEK_SET) != 0 || ::fcntl(copy, F_SETFL, 0) != 0) {
        ::close(copy);
        return nullptr;
    }
    std::FILE* const stream = ::fdopen(copy, "rb");
    if (stream == nullptr) {
        ::close(copy);
    }
    return stream;
}

namespace {

/// Reads `size` bytes at `offset` of `fd`, or fewer at its end; `got` says how many.
bool read_fully_at(int fd, std::uint64_t offset, void* into, std::size_t size, std::size_t& got,
                   std::string& problem) {
    got = 0;
    while (got < size) {
        const ssize_t done = ::pread(fd, static_cast<char*>(into) + got, size - got, static_cast<off_t>(offset + got));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            problem = std::strerror(errno);
            return false;
        }
        if (done == 0) {
            break;
        }
        got += static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

bool ListedFile::read_part(std::uint64_t offset, void* into, std::size_t size, std::size_t& got,
                           std::string& problem) const {
    got = 0;
    if (raw_ < 0) {
        problem = "it is not open";
        return false;
    }
    return read_fully_at(fd_of(raw_), offset, into, size, got, problem);
}

bool ListedFile::read_once(std::uint64_t offset, void* into, std::size_t size, std::size_t& got,
                           std::string& problem) const {
    got = 0;
    if (raw_ < 0) {
        problem = "it is not open";
        return false;
    }
    for (;;) {
        const ssize_t done = ::pread(fd_of(raw_), into, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0) {
            problem = std::strerror(errno);
            return false;
        }
        got = static_cast<std::size_t>(done);
        return true;
    }
}

ListedOpen open_made(ListedFile& file, HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                     std::string& problem) {
    HeldParentWalk way;
    if (const ListedOpen reached = way.walk(parent, root, relative, problem); reached != ListedOpen::opened) {
        return reached;
    }
    const int fd = ::openat(way.folder, way.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        problem = std::strerror(error);
        return error == ELOOP ? ListedOpen::changed : ListedOpen::failed;
    }
    file.raw_ = fd;
    return ListedOpen::opened;
}

// POSIX: the first read opened as every later one is, from the held folder
// of the file before it when that is its folder too, judged by fstat alone.

ListedOpen open_first_read(ListedFile& file, HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                           std::uint64_t size, FileMetadata& found, std::string& problem) {
    HeldParentWalk way;
    if (const ListedOpen reached = way.walk(parent, root, relative, problem); reached != ListedOpen::opened) {
        return reached;
    }
    struct stat info {};
    if (const ListedOpen opened = open_in(way.folder, way.name, file.raw_, info, problem);
        opened != ListedOpen::opened) {
        return opened;
    }
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
        return ListedOpen::changed;
    }
    found = metadata_of(info);
    file.library_name_ = "/proc/self/fd/" + std::to_string(fd_of(file.raw_));
    return ListedOpen::opened;
}

bool read_head(const ListedFile& file, void* into, std::size_t size, std::size_t& got, std::string& problem) {
    const int fd = fd_of(file.raw_);
    // A reader's shared lock, as the library takes one: a file that a writer
    // holds is refused here as there.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        problem = errno == EWOULDBLOCK ? "held by another program" : std::strerror(errno);
        return false;
    }
    return read_fully_at(fd, 0, into, size, got, problem);
}

std::size_t files_open_at_once() {
    constexpr rlim_t enough = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 64;
    }
    if (limit.rlim_cur < enough && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max < enough ? limit.rlim_max : enough;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t kept_free = 256; // the library's readers, the streams, the standard three
    return limit.rlim_cur > 2 * kept_free ? static_cast<std::size_t>(limit.rlim_cur - kept_free)
                                          : static_cast<std::size_t>(limit.rlim_cur / 2);
}

// POSIX: fopen takes the name's bytes.

std::FILE* open_for_reading(const NativePath& path) { return std::fopen(path.c_str(), "rb"); }

// POSIX: O_CREAT | O_EXCL | O_NOFOLLOW, so the name taken is new and never a
// link; rename, which replaces the target in one step. The target is a name
// below DEST's held folder (HeldFolder::name_below), so the temporary's name,
// its rename and its removal start there too.

namespace {

// The temporaries of the stagings not yet committed, so that an interrupted
// run can remove them; the lock is held while one is made or renamed.
struct Stagings {
    std::mutex lock;
    std::unordered_map<const StagedFile*, NativePath> temporaries;
    bool abandoned = false;
};

Stagings& stagings() {
    static Stagings all;
    return all;
}

} // namespace

void abandon_staged_files() {
    Stagings& all = stagings();
    const std::lock_guard<std::mutex> hold(all.lock);
    all.abandoned = true;
    for (const auto& [staging, name] : all.temporaries) {
        ::unlink(name.c_str());
    }
    all.temporaries.clear();
}

StagedFile::~StagedFile() {
    if (raw_ >= 0) {
        ::close(static_cast<int>(raw_));
    }
    if (!temporary_.empty()) {
        Stagings& all = stagings();
        const std::lock_guard<std::mutex> hold(all.lock);
        if (all.temporaries.erase(this) != 0) { // else an interrupt removed it
            ::unlink(temporary_.c_str());
        }
    }
}

bool StagedFile::create(const NativePath& target, std::string& problem) {
    Stagings& all = stagings();
    const std::lock_guard<std::mutex> hold(all.lock);
    if (all.abandoned) {
        problem = "the run is interrupted";
        return false;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // A short name, since the target's own may already be as long as a name may be.
        const NativePath name = target.substr(0, target.rfind('/') + 1) + ".vesk-part-" + std::to_string(::getpid()) +
                                "-" + std::to_string(attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            raw_ = fd;
            temporary_ = name;
            target_ = target;
            all.temporaries.emplace(this, name);
            return true;
        }
        if (errno != EEXIST) {
            problem = std::strerror(errno);
            return false;
        }
    }
    problem = "no free temporary name beside it";
    return false;
}

namespace {

/// Writes all `size` bytes by `write_some(next, left, written so far)`, which
/// writes what it can as write(2) does.
template <class WriteSome>
bool write_all(const void* bytes, std::size_t size, std::string& problem, WriteSome write_some) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    for (std::uint64_t written = 0; size > 0;) {
        const ssize_t done = write_some(next, size, written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            problem = done < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        next += done;
        written += static_cast<std::uint64_t>(done);
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

bool StagedFile::write(const void* bytes, std::size_t size, std::string& problem) {
    const int fd = static_cast<int>(raw_);
    return write_all(bytes, size, problem,
                     [&](const unsigned char* next, std::size_t left, std::uint64_t) { return ::write(fd, next, left); });
}

bool StagedFile::write_at(std::uint64_t offset, const void* bytes, std::size_t size, std::string& problem) {
    const int fd = static_cast<int>(raw_);
    return write_all(bytes, size, problem, [&](const unsigned char* next, std::size_t left, std::uint64_t written) {
        return ::pwrite(fd, next, left, static_cast<off_t>(offset + written));
    });
}

bool StagedFile::skip(std::uint64_t size, std::string& problem) {
    const int fd = static_cast<int>(raw_);
    const off_t end = ::lseek(fd, static_cast<off_t>(size), SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

bool StagedFile::commit(std::string& problem) {
    const int fd = static_cast<int>(raw_);
    raw_ = -1;
    // An interrupt that came while the file was staged is taken before it is
    // put in place: the thread that takes it ends the run, and meanwhile no
    // staged file is committed, so the run cannot go on to its end past it.
    // (A bound, should that thread not run: then the file stays staged.)
    for (int waited = 0; interrupt_pending() && waited < 10'000; waited += 10) {
        ::usleep(10'000);
    }
    Stagings& all = stagings();
    const std::lock_guard<std::mutex> hold(all.lock);
    if (interrupt_pending()) {
        all.abandoned = true;
    }
    if (all.abandoned) {
        ::close(fd);
        problem = "the run is interrupted";
        return false;
    }
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        problem = std::strerror(errno);
        return false; // the destructor removes the temporary
    }
    all.temporaries.erase(this);
    temporary_.clear();
    return true;
}

} // namespace vesk::cli

#endif
