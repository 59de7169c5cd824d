// Listing a folder tree: its folders and regular files, in a stable order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "text_paths.hpp"

namespace vesk::cli {

struct TreeFile {
    NativePath path;     // the root joined with `relative`
    NativePath relative; // to the root that was scanned
    std::uint64_t size;
};

struct Tree {
    NativePath root;
    std::vector<NativePath> folders;            // relative; "" is the root itself, parents first
    std::vector<TreeFile> files;                // in folder order, names sorted in each folder
    std::uint64_t total_bytes = 0;
    std::size_t skipped = 0;                    // symbolic links and special files, not followed
    std::size_t errors = 0;                     // entries that could not be listed (reported)
};

/// Lists `root` recursively without following symbolic links. Entries that
/// cannot be listed are reported as errors of `command` and counted.
Tree scan_tree(const NativePath& root, std::string_view command);

} // namespace vesk::cli
