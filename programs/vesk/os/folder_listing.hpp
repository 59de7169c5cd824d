// Listing one folder, the only part of the tree walk that differs between systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "os/file_metadata.hpp"
#include "paths.hpp"

namespace vesk::cli {

enum class EntryKind {
    folder,
    file,       // a regular file
    link,       // a symbolic link (on Windows any reparse point, junctions too): not followed
    other,      // a special file (a device, pipe or socket): not read
    unreadable, // its type or size could not be read; `problem` says why
};

struct ListedEntry {
    std::filesystem::path::string_type name;
    EntryKind kind;
    bool sized;         // for a file: whether `size` holds its length yet
    std::uint64_t size;
    std::string problem;
    /// Windows: the listing gives all of a file's metadata but its link count
    /// (left 0, "not known"), so no file needs opening.
    bool has_metadata = false;
    FileMetadata metadata{};
};

/// The entries of `folder`, without following symbolic links, in no order.
/// A file's size is filled in when the listing gave it for free; the others
/// are left to file_entry_size. False, with `problem` set, when the folder
/// cannot be listed.
bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem);

/// The length of a regular file that list_folder left unsized, without
/// following a link. False, with `problem` set, when it cannot be read or is
/// no longer a regular file.
bool file_entry_size(const NativePath& path, std::uint64_t& size, std::string& problem);

} // namespace vesk::cli
