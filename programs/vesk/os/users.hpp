// The running user beside the owners of folders: whether DEST lies where
// nobody else can reach it, and DEST made private for the length of the run.
#pragma once

#include <cstdint>
#include <string>

#include "os/files.hpp"
#include "paths.hpp"

namespace vesk::cli {

/// Who may change a folder's entries, as far as it bears on a path through it.
struct FolderAccess {
    bool exists = false;
    bool folder = false;
    bool owned_by_running_user = false;
    /// Its owner is the running user or root: nobody else can chmod it.
    bool trusted_owner = false;
    /// Another user can add, rename or remove its entries: a write bit for the
    /// group or others, or an owner other than the running user and root.
    bool writable_by_others = false;
    /// S_ISVTX: an entry may be renamed or removed only by its own owner (or the
    /// folder's), so a name there that a trusted user owns stays put.
    bool sticky = false;
};

/// What `path` itself (a link followed) allows. On Windows, where roundtrip
/// keeps no owners, every existing folder reads as the running user's own.
FolderAccess folder_access(const NativePath& path);

/// What the held `folder` allows, read from the folder itself.
FolderAccess folder_access(const HeldFolder& folder);

/// Makes the held DEST private, so that only the running user can open
/// anything under it: mode 0700 on POSIX. It must be the running user's.
bool make_private_folder(const HeldFolder& folder, std::string& problem);

/// Gives a held folder the mode a new folder takes (0777 less the umask): a
/// parent that the run made for DEST at once, DEST itself when no SRC gave
/// it metadata, once the run no longer needs it private.
bool release_private_folder(const HeldFolder& folder, std::string& problem);

} // namespace vesk::cli
