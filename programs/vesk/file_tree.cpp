#include "file_tree.hpp"

#include <algorithm>
#include <atomic>

#include "console.hpp"
#include "folder_listing.hpp"
#include "parallel.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

// Files whose size the listing did not give are sized here, a few hundred to
// a thread: asking for one file's size costs a system call each.
void size_files(Tree& tree, const std::vector<std::size_t>& unsized, std::string_view command) {
    constexpr std::size_t per_task = 256;
    std::vector<std::uint8_t> keep(tree.files.size(), 1);
    std::atomic<std::size_t> errors{0};
    parallel_for((unsized.size() + per_task - 1) / per_task, worker_count(), [&](std::size_t task) {
        const std::size_t end = std::min(unsized.size(), (task + 1) * per_task);
        for (std::size_t k = task * per_task; k < end; ++k) {
            TreeFile& file = tree.files[unsized[k]];
            std::string problem;
            if (!file_entry_size(file.path, file.size, problem)) {
                report_error(command, file.path, "cannot read its size: " + problem);
                keep[unsized[k]] = 0;
                ++errors;
            }
        }
    });
    tree.errors += errors;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
        if (keep[i] != 0) {
            tree.total_bytes += tree.files[i].size;
            if (kept != i) {
                tree.files[kept] = std::move(tree.files[i]);
            }
            ++kept;
        }
    }
    tree.files.resize(kept);
}

} // namespace

Tree scan_tree(const NativePath& root, std::string_view command) {
    Tree tree;
    tree.root = root;
    tree.folders.emplace_back();
    std::vector<ListedEntry> entries;
    std::vector<std::size_t> unsized;
    // Breadth by folder, depth by name: each folder's entries are sorted, and a
    // folder's subfolders are visited in turn after its files.
    for (std::size_t next = 0; next < tree.folders.size(); ++next) {
        const NativePath relative = tree.folders[next];
        const NativePath folder = join(root, relative);
        entries.clear();
        std::string problem;
        if (!list_folder(folder, entries, problem)) {
            report_error(command, folder, "cannot list the folder: " + problem);
            ++tree.errors;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        for (const auto& entry : entries) {
            switch (entry.kind) {
            case EntryKind::folder:
                tree.folders.push_back(join(relative, entry.name));
                break;
            case EntryKind::file:
                if (!entry.sized) {
                    unsized.push_back(tree.files.size());
                }
                tree.files.push_back({join(folder, entry.name), join(relative, entry.name), entry.size});
                break;
            case EntryKind::other:
                ++tree.skipped;
                break;
            case EntryKind::unreadable:
                report_error(command, join(folder, entry.name), "cannot read its type or size: " + entry.problem);
                ++tree.errors;
                break;
            }
        }
    }
    size_files(tree, unsized, command);
    return tree;
}

} // namespace vesk::cli
