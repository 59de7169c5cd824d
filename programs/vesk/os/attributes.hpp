// The attributes service: what roundtrip keeps of an entry beyond its owner,
// mode and times (ACLs and extended attributes), and where a file's holes
// lie. POSIX reads and writes ACLs as the system.posix_acl_* attributes
// themselves, so nothing beyond the C library is needed; Windows keeps none
// of these here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/files.hpp"
#include "paths.hpp"

namespace vesk::cli {

struct ExtendedAttribute {
    std::string name;  // with its namespace: user.x, system.posix_acl_access, ...
    std::string value; // as the system stores it (an ACL in its binary form)

    friend bool operator==(const ExtendedAttribute&, const ExtendedAttribute&) = default;
};

using ExtendedAttributes = std::vector<ExtendedAttribute>;

/// What this system's copies do not keep of an entry, for the summary and
/// --help; empty where ACLs, attributes and holes are all kept.
extern const char* const attributes_not_kept;

/// Whether this run may read and write trusted.* and security.* attributes
/// (root, or CAP_SYS_ADMIN), as cp -a then copies them. Never on Windows.
bool system_attributes_can_be_kept();

/// The attributes kept of `path` itself (a link is not followed): user.*, the
/// POSIX access and default ACLs, and with `system_too` trusted.* and
/// security.*, sorted by name. One list call, and nothing more when the entry
/// has none. False, with `problem` set, when they cannot be read; an entry
/// whose file system keeps no attributes has none.
bool read_attributes(const NativePath& path, bool system_too, ExtendedAttributes& attributes, std::string& problem);
/// The same of `relative` below the held `folder`: where the system lists
/// attributes relative to a folder, an entry without any costs one call that
/// resolves no /proc/self/fd/N name.
bool read_attributes(const HeldFolder& folder, const NativePath& relative, bool system_too,
                     ExtendedAttributes& attributes, std::string& problem);

/// Sets `attribute` on `path` itself. False with `problem` set when it cannot
/// be; `refused` says the file system or the system refuses it (no support,
/// or not on a link) rather than failing.
bool write_attribute(const NativePath& path, const ExtendedAttribute& attribute, bool& refused, std::string& problem);

/// Whether `attribute` is an access ACL (the one that stands in for group bits).
bool is_access_acl(const ExtendedAttribute& attribute);
/// Whether `attribute` is an ACL of either kind, for messages.
bool is_acl(const ExtendedAttribute& attribute);

/// The permissions of the ACL's owning-group entry (0 to 7), which the mode's
/// group bits hold when the ACL cannot be kept; never the mask, which may
/// grant more. Empty when the value is no ACL.
std::optional<std::uint32_t> owning_group_bits(const std::string& acl);

/// Sets `path`'s permission bits (a file or folder, no link).
bool set_permissions(const NativePath& path, std::uint32_t permissions, std::string& problem);

// Holes: the runs of a file that hold data; the rest reads as zeros and takes
// no room on disk.

struct DataRun {
    std::uint64_t offset;
    std::uint64_t length;
};

/// The data runs of the file `path` names (a name of an open file will do),
/// in order, within its first `size` bytes. A file system that tells no holes
/// gives one run of it all.
bool data_runs(const NativePath& path, std::uint64_t size, std::vector<DataRun>& runs, std::string& problem);

/// Punches into the file `path` every part of its first `size` bytes that
/// lies outside `runs`, keeping its size. `unsupported` (and true) when its
/// file system keeps no holes: the file stays whole.
bool punch_holes(const NativePath& path, std::uint64_t size, const std::vector<DataRun>& runs, bool& unsupported,
                 std::string& problem);

} // namespace vesk::cli
