// POSIX: lstat, chmod and utimensat; symlink, readlink and link; realpath.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/file_metadata.hpp"

namespace vesk::cli {

// Reads a file's metadata into one record, writes it back, and makes, reads and resolves links,
// all with plain POSIX calls that share no state. The functions that take a problem string fill it
// from errno when they fail, and they report the failure by false or by an empty optional. Reading
// describes the name itself and never what a link leads to. Restoring works in a fixed order,
// owner, then mode, then time, because a change of owner can clear mode bits.
const char* const permissions_name = "permission bits";
const bool symbolic_links_kept = true;

bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    metadata.size = static_cast<std::uint64_t>(info.st_size);
    // One count of nanoseconds since 1970: 5 s and 7 ns become 5,000,000,007. restore_metadata
    // splits it again by the same divisor.
    metadata.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    // The mask keeps the rwx, set-id and sticky bits and drops the file type: 0100644 becomes
    // 0644.
    metadata.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    metadata.link_count = static_cast<std::uint32_t>(info.st_nlink);
    // Device and inode together identify a file, and hard links to it share both.
    metadata.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    metadata.owner = static_cast<std::uint32_t>(info.st_uid);
    metadata.group = static_cast<std::uint32_t>(info.st_gid);
    metadata.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    return true;
}

bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem) {
    return read_metadata(path, metadata, problem);
}

bool owners_can_be_kept() {
    if (::geteuid() == 0) {
        return true;
    }
    // CAP_CHOWN is bit 0 of the effective set, which the kernel prints in hex.
    std::FILE* const status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return false;
    }
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
        // The blank in the format matches any run of white space, so the tab the kernel prints is
        // accepted too.
        found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    }
    std::fclose(status);
    return found && (effective & 1u) != 0;
}

// `wanted` may be altered: its set-id bits are cleared when they are not applied, so the caller
// then holds what was really asked of the file.
bool restore_metadata(const NativePath& path, FileMetadata& wanted, bool link, bool owners, std::string& problem) {
    // A failed chown is no failure of its own: the owner then differs, which
    // the compare reports, and the set-id bits below are dropped.
    if (owners) {
        (void)::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(wanted.owner), static_cast<gid_t>(wanted.group),
                         AT_SYMLINK_NOFOLLOW);
    }
    // chmod follows links, so on a link it would change the mode of the target.
    if (!link) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0) {
            problem = std::string("cannot read its owner: ") + std::strerror(errno);
            return false;
        }
        // Under another owner or group a set-id program would run with the wrong rights: 04755 is
        // then applied as 0755.
        if (now.st_uid != static_cast<uid_t>(wanted.owner) || now.st_gid != static_cast<gid_t>(wanted.group)) {
            wanted.permissions &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
        }
        if (::chmod(path.c_str(), static_cast<mode_t>(wanted.permissions)) != 0) {
            problem = std::string("cannot set its permissions: ") + std::strerror(errno);
            return false;
        }
    }
    // The first element is the access time, which UTIME_OMIT leaves as it is.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(wanted.modified / 1'000'000'000),
                                static_cast<long>(wanted.modified % 1'000'000'000)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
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
        // readlink adds no NUL and cuts a long target silently, so only a length below the
        // buffer's proves it whole. A target of exactly 256 bytes takes a second round with 512.
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        target.resize(target.size() * 2); // may have been cut: ask again with more room
    }
}

bool make_symbolic_link(const NativePath& target, const NativePath& path, std::string& problem) {
    // The target is stored as text and need not exist; an entry already at `path` makes the call
    // fail.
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
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
    if (resolved == nullptr) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return NativePath(resolved.get());
}

} // namespace vesk::cli

#endif
