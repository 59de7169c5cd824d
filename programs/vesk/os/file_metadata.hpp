// What roundtrip keeps of a file besides its bytes, and the links it recreates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/file_identity.hpp"
#include "paths.hpp"

namespace vesk::cli {

struct FileMetadata {
    std::uint64_t size = 0;
    /// The modification time in the system's own unit: nanoseconds since 1970
    /// on POSIX, 100-nanosecond ticks since 1601 on Windows.
    std::int64_t modified = 0;
    /// POSIX: the mode's permission bits (07777). Windows: 1 when read-only.
    std::uint32_t permissions = 0;
    std::uint32_t link_count = 1; // 0 when not known (a Windows folder listing)
    FileIdentity identity{};
    /// POSIX: the owner's and group's ids; 0 on Windows, where none are kept.
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    /// POSIX: the change time, in the unit of `modified`; with the identity and
    /// the size, what tells that a name no longer holds the file listed.
    std::int64_t changed = 0;
};

/// What the permission bits stand for on this system, for the summary.
extern const char* const permissions_name;

/// Whether symbolic links are read and recreated here. Windows asks for a
/// privilege (or developer mode) to create them, and Wine reports success
/// without making one, so there links are reported, not recreated.
extern const bool symbolic_links_kept;

/// The metadata of `path` itself, not following a symbolic link.
bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem);

/// The size, modification time and permissions of `path` alone, as cheaply
/// as the system tells them (on Windows without opening the file).
bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem);

/// Whether this run may give its copies any owner (root, or CAP_CHOWN): then
/// roundtrip keeps each entry's owner and group. Never on Windows.
bool owners_can_be_kept();

/// Sets the metadata of `path` to that of `wanted`: with `owners`, first the
/// owner and group (changing them clears set-id bits, so before the mode);
/// then the permissions and the modification time. For a symbolic link
/// (`link`) only its owner and its own time. When the copy's owner or group
/// is not the source's, its mode keeps no S_ISUID or S_ISGID bit, as cp -p
/// does; `wanted.permissions` then says the mode that was set.
bool restore_metadata(const NativePath& path, FileMetadata& wanted, bool link, bool owners, std::string& problem);

/// The target a symbolic link holds, as written in it.
bool read_link(const NativePath& path, NativePath& target, std::string& problem);

/// Creates `path` as a symbolic link holding `target`.
bool make_symbolic_link(const NativePath& target, const NativePath& path, std::string& problem);

/// Creates `path` as a second name of the existing file `existing`.
bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem);

/// The absolute path of an existing `path` with every link, "." and ".."
/// resolved, so that its lexical parents are its real ones.
std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem);

} // namespace vesk::cli
