// Listing a folder tree: its folders and regular files, in a stable order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "os/files.hpp"
#include "paths.hpp"

namespace vesk::cli {

struct TreeFile {
    NativePath path;     // the root joined with `relative`
    NativePath relative; // to the root that was scanned
    std::uint64_t size;
    FileMetadata metadata{}; // with TreeDetail::metadata only
};

/// A symbolic link, listed with TreeDetail::metadata (elsewhere counted as skipped).
struct TreeLink {
    NativePath path;
    NativePath relative;
    NativePath target;       // as the link holds it (POSIX only)
    FileMetadata metadata{};
};

struct Tree {
    NativePath root;
    std::vector<NativePath> folders;            // relative; "" is the root itself, parents first
    // With TreeDetail::metadata: one for each folder, empty where it could not be read.
    std::vector<std::optional<FileMetadata>> folder_metadata;
    std::vector<TreeFile> files;                // in folder order, names sorted in each folder
    std::vector<TreeLink> links;                // with TreeDetail::metadata, in the same order
    std::uint64_t total_bytes = 0;
    std::size_t skipped = 0;                    // special files, and links unless listed; not followed
    std::size_t errors = 0;                     // entries that could not be listed (reported)
};

enum class TreeDetail {
    sizes,    // each file's size, from the listing where it gives them
    metadata, // each file's and folder's metadata, and the symbolic links
};

enum class NamesApart {
    unchecked,
    /// Of the entries of one folder that a folder of the destination would take
    /// for one name (Windows: equal but for case), the first in sorted order is
    /// listed and each other is reported and left out, with all below it.
    checked,
};

/// Lists the held folder `root` recursively, each entry reached from its
/// folder by one name and no symbolic link followed; a folder is opened from
/// its parent, one at a time, and checked to be the folder its parent's
/// listing saw: one that is not (a link or another folder put in its place)
/// is reported "changed while it was listed" and left out with all below
/// it. Entries that cannot be listed are reported as errors of `command` and
/// counted, and so is a listed name that is no single name (empty, "." or
/// "..", or holding a path separator), which is never joined into a path.
/// `after_first_folder`, when given, is called once the root's entries are
/// listed and before any folder below it is opened (a test's pause point).
Tree scan_tree(const HeldFolder& root, std::string_view command, TreeDetail detail, NamesApart names,
               const std::function<void()>& after_first_folder = {});

/// scan_tree from the folder `path` names, opened for the listing.
Tree scan_tree(const NativePath& root, std::string_view command, TreeDetail detail = TreeDetail::sizes,
               NamesApart names = NamesApart::unchecked);

} // namespace vesk::cli
