// Which file a name reaches: the device and inode on POSIX, the volume serial
// number and file index on Windows. Two names are one file exactly when their
// identities are equal, whatever their spelling (case, "." and "..", \\?\,
// short names, links).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "paths.hpp"

namespace vesk::cli {

struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t index;

    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return static_cast<std::size_t>(id.index * 0x9E3779B97F4A7C15u ^ id.volume);
    }
};

enum class Links {
    follow,     // the file a symbolic link or junction leads to
    not_follow, // the link itself
};

/// The identity of the file or folder at `path`. Empty, with `problem` set in
/// the system's words, when it cannot be read (it does not exist, say).
std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem);

} // namespace vesk::cli
