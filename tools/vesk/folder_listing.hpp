// Listing one folder, the only part of the tree walk that differs between systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::cli {

enum class EntryKind {
    folder,
    file,       // a regular file; `size` holds its length
    other,      // a symbolic link or a special file: not followed, not read
    unreadable, // its type or size could not be read; `problem` says why
};

struct ListedEntry {
    std::filesystem::path::string_type name;
    EntryKind kind;
    std::uint64_t size;
    std::string problem;
};

/// The entries of `folder`, without following symbolic links, in no order.
/// False, with `problem` set, when the folder cannot be listed.
bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem);

} // namespace vesk::cli
