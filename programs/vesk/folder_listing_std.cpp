// Windows: std::filesystem, whose listing already carries each entry's type
// and size.
#if defined(_WIN32)

#include <system_error>

#include "folder_listing.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;

// Appends to `entries` and leaves what it added there even when it returns false, so the part
// listed before a failure can still be used, as scan_tree does.
bool list_folder(const fs::path& folder, std::vector<ListedEntry>& entries, std::string& problem) {
    std::error_code error;
    fs::directory_iterator iterator(folder, error);
    for (; !error && iterator != fs::directory_iterator(); iterator.increment(error)) {
        const fs::directory_entry& entry = *iterator;
        ListedEntry listed{entry.path().filename().native(), EntryKind::other, false, 0, {}};
        std::error_code entry_error;
        // Asked first because is_directory and is_regular_file follow links: a link to a folder
        // would otherwise be listed as a folder, and scan_tree would enter it.
        if (entry.is_symlink(entry_error)) {
            listed.kind = EntryKind::other;
        } else if (entry.is_directory(entry_error)) {
            listed.kind = EntryKind::folder;
        } else if (entry.is_regular_file(entry_error)) {
            listed.kind = EntryKind::file;
            listed.size = entry.file_size(entry_error);
            listed.sized = true;
        }
        // Holds the outcome of the last query made, so a file whose size cannot be read turns
        // unreadable, and scan_tree reports it instead of counting it.
        if (entry_error) {
            listed.kind = EntryKind::unreadable;
            listed.problem = entry_error.message();
        }
        entries.push_back(std::move(listed));
    }
    if (error) {
        problem = error.message();
        return false;
    }
    return true;
}

bool file_entry_size(const NativePath& path, std::uint64_t& size, std::string& problem) {
    std::error_code error;
    size = fs::file_size(path, error);
    if (error) {
        problem = error.message();
        return false;
    }
    return true;
}

} // namespace vesk::cli

#endif
