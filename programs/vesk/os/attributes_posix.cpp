// POSIX: the attributes service, through the *xattr calls on names (a link
// itself, never followed), lseek's SEEK_DATA/SEEK_HOLE and fallocate.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "os/attributes.hpp"
#include "os/process.hpp"

namespace vesk::cli {
namespace {

constexpr std::string_view access_acl = "system.posix_acl_access";
constexpr std::string_view default_acl = "system.posix_acl_default";

bool kept(std::string_view name, bool system_too) {
    return name.starts_with("user.") || name == access_acl || name == default_acl ||
           (system_too && (name.starts_with("trusted.") || name.starts_with("security.")));
}

/// A call that fills `buffer` with what `get(data, size)` gives, asking its
/// size again when it grew meanwhile; usually one call.
template <typename Get>
bool read_grown(std::string& buffer, Get get, std::string& problem) {
    buffer.resize(std::max<std::size_t>(buffer.size(), 1024));
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        const ssize_t got = get(buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            problem = std::strerror(errno);
            return false;
        }
        const ssize_t needed = get(nullptr, 0);
        if (needed < 0) {
            problem = std::strerror(errno);
            return false;
        }
        buffer.resize(static_cast<std::size_t>(needed) + 256);
    }
    problem = "it keeps growing while it is read";
    return false;
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

} // namespace

const char* const attributes_not_kept = "";

bool system_attributes_can_be_kept() {
    constexpr int cap_sys_admin = 21;
    return ::geteuid() == 0 || has_effective_capability(cap_sys_admin);
}

bool read_attributes(const NativePath& path, bool system_too, ExtendedAttributes& attributes, std::string& problem) {
    attributes.clear();
    std::string names;
    if (!read_grown(names, [&](char* into, std::size_t size) { return ::llistxattr(path.c_str(), into, size); },
                    problem)) {
        if (unsupported(errno)) {
            problem.clear();
            return true; // a file system without attributes: none to keep
        }
        return false;
    }
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = std::min(names.find('\0', at), names.size());
        const std::string name = names.substr(at, end - at);
        at = end + 1;
        if (!kept(name, system_too)) {
            continue;
        }
        std::string value;
        if (!read_grown(value,
                        [&](char* into, std::size_t size) { return ::lgetxattr(path.c_str(), name.c_str(), into, size); },
                        problem)) {
            if (errno == ENODATA) { // removed since it was listed
                problem.clear();
                continue;
            }
            problem = name + ": " + problem;
            return false;
        }
        attributes.push_back({name, std::move(value)});
    }
    std::sort(attributes.begin(), attributes.end(),
              [](const ExtendedAttribute& a, const ExtendedAttribute& b) { return a.name < b.name; });
    return true;
}

bool read_attributes(const HeldFolder& folder, const NativePath& relative, bool system_too,
                     ExtendedAttributes& attributes, std::string& problem) {
    // listxattrat (Linux 6.13; one number on every architecture since 5.1).
    // Older kernels say ENOSYS, and a sandbox may say EPERM: then the name
    // through /proc/self/fd/N, which costs more to resolve, is used for good.
#if defined(__NR_listxattrat)
    constexpr long listxattrat = __NR_listxattrat;
#else
    constexpr long listxattrat = 465;
#endif
    static std::atomic<bool> relative_listing{true};
    if (relative_listing.load(std::memory_order_relaxed)) {
        char names[64];
        const long got = ::syscall(listxattrat, static_cast<int>(folder.raw()),
                                   relative.empty() ? "." : relative.c_str(), AT_SYMLINK_NOFOLLOW, names,
                                   sizeof names);
        if (got == 0 || (got < 0 && unsupported(errno))) {
            attributes.clear();
            return true; // none: nothing more to ask
        }
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
            relative_listing.store(false, std::memory_order_relaxed);
        }
    }
    // Read from the entry's own folder, reached from the held one a name at a
    // time without following a link: a path through /proc/self/fd/N/relative
    // would follow a link put in place of a folder on the way, into a folder
    // that its owner never let the other user read. The listing call above
    // may follow one, but only tells whether there is anything to read.
    const std::size_t last = relative.rfind('/');
    if (last == NativePath::npos) {
        return read_attributes(folder.name_below(relative), system_too, attributes, problem);
    }
    int parent = static_cast<int>(folder.raw());
    for (std::size_t start = 0; start < last;) {
        const std::size_t end = std::min(relative.find('/', start), last);
        const NativePath name = relative.substr(start, end - start);
        const int next = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        if (parent != static_cast<int>(folder.raw())) {
            ::close(parent);
        }
        if (next < 0) {
            problem = error == ELOOP || error == ENOTDIR ? "a folder on its way is no longer the one listed"
                                                         : std::strerror(error);
            return false;
        }
        parent = next;
        start = end + 1;
    }
    const bool read = read_attributes("/proc/self/fd/" + std::to_string(parent) + "/" + relative.substr(last + 1),
                                      system_too, attributes, problem);
    if (parent != static_cast<int>(folder.raw())) {
        ::close(parent);
    }
    return read;
}

bool write_attribute(const NativePath& path, const ExtendedAttribute& attribute, bool& refused, std::string& problem) {
    if (::lsetxattr(path.c_str(), attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) == 0) {
        refused = false;
        return true;
    }
    const int error = errno;
    // EPERM: user.* on a link or a special file, which the kernel never allows.
    refused = unsupported(error) || error == EPERM;
    problem = std::strerror(error);
    return false;
}

bool is_access_acl(const ExtendedAttribute& attribute) { return attribute.name == access_acl; }

bool is_acl(const ExtendedAttribute& attribute) {
    return attribute.name == access_acl || attribute.name == default_acl;
}

std::optional<std::uint32_t> owning_group_bits(const std::string& acl) {
    // The kernel's form: a 4-byte version (2), then 8-byte entries of a
    // 2-byte tag, 2-byte permissions and 4-byte id, little-endian.
    constexpr std::uint16_t group_object = 0x04;
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(acl[at]) |
                                          static_cast<unsigned char>(acl[at + 1]) << 8);
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u16(0) != 2 || u16(2) != 0) {
        return std::nullopt;
    }
    for (std::size_t at = 4; at < acl.size(); at += 8) {
        if (u16(at) == group_object) {
            return u16(at + 2) & 07u;
        }
    }
    return std::nullopt;
}

bool set_permissions(const NativePath& path, std::uint32_t permissions, std::string& problem) {
    if (::chmod(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

bool data_runs(const NativePath& path, std::uint64_t size, std::vector<DataRun>& runs, std::string& problem) {
    runs.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    const auto end = static_cast<off_t>(size);
    for (off_t at = 0; at < end;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break; // a hole to the end
        }
        if (data < 0) {
            const int error = errno;
            ::close(fd);
            if (error == EINVAL || unsupported(error)) {
                runs.assign(1, {0, size}); // holes not told: all of it data
                return true;
            }
            problem = std::strerror(error);
            return false;
        }
        if (data >= end) {
            break;
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            problem = std::strerror(errno);
            ::close(fd);
            return false;
        }
        hole = std::min(hole, end);
        runs.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole - data)});
        at = hole;
    }
    ::close(fd);
    return true;
}

bool punch_holes(const NativePath& path, std::uint64_t size, const std::vector<DataRun>& runs, bool& unsupported_here,
                 std::string& problem) {
    unsupported_here = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    std::uint64_t at = 0;
    bool done = true;
    const auto punch = [&](std::uint64_t from, std::uint64_t to) {
        if (done && to > from &&
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                        static_cast<off_t>(to - from)) != 0) {
            unsupported_here = unsupported(errno);
            problem = std::strerror(errno);
            done = false;
        }
    };
    for (const DataRun& run : runs) {
        punch(at, run.offset);
        at = run.offset + run.length;
    }
    punch(at, size);
    if (::close(fd) != 0 && done) {
        problem = std::strerror(errno);
        done = false;
    }
    return done || unsupported_here;
}

} // namespace vesk::cli

#endif
