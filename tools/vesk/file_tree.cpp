/*
 * Walks a folder tree without recursion, gathering files, folders, a byte total and an error count
 * into one Tree. The folder list doubles as the work queue: the loop reads it from the front while
 * new subfolders join the back.
 */
#include "file_tree.hpp"

#include <algorithm>

#include "console.hpp"
#include "folder_listing.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;

Tree scan_tree(const fs::path& root, std::string_view command) {
    Tree tree;
    tree.root = root;
    // The empty path stands for the root itself; without it the loop would have nothing to visit.
    tree.folders.emplace_back();
    std::vector<ListedEntry> entries;
    // Breadth by folder, depth by name: each folder's entries are sorted, and a
    // folder's subfolders are visited in turn after its files.
    for (std::size_t next = 0; next < tree.folders.size(); ++next) {
        // A copy, because push_back below may reallocate the vector and leave a reference
        // dangling.
        const fs::path relative = tree.folders[next];
        const fs::path folder = relative.empty() ? root : root / relative;
        entries.clear();
        std::string problem;
        // A failure does not end the walk: whatever is in entries is still handled, then the next
        // folder.
        if (!list_folder(folder, entries, problem)) {
            report_error(command, folder, "cannot list the folder: " + problem);
            ++tree.errors;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            switch (entry.kind) {
            case EntryKind::folder:
                // With a and b in the root and c inside a, folders ends as empty, a, b, a/c.
                tree.folders.push_back(relative / entry.name);
                break;
            case EntryKind::file:
                tree.files.push_back({folder / entry.name, relative / entry.name, entry.size});
                tree.total_bytes += entry.size;
                break;
            case EntryKind::other:
                ++tree.skipped;
                break;
            case EntryKind::unreadable:
                report_error(command, folder / entry.name, "cannot read its type or size: " + entry.problem);
                ++tree.errors;
                break;
            }
        }
    }
    return tree;
}

} // namespace vesk::cli
