#include "file_tree.hpp"

#include <algorithm>
#include <system_error>

#include "console.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;

Tree scan_tree(const fs::path& root, std::string_view command) {
    Tree tree;
    tree.root = root;
    tree.folders.emplace_back();
    // Breadth by folder, depth by name: each folder's entries are sorted, and a
    // folder's subfolders are visited in turn after its files.
    for (std::size_t next = 0; next < tree.folders.size(); ++next) {
        const fs::path relative = tree.folders[next];
        const fs::path folder = relative.empty() ? root : root / relative;
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) {
            report_error(command, folder, "cannot list the folder: " + error.message());
            ++tree.errors;
            continue;
        }
        std::vector<fs::directory_entry> listed;
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) {
                break;
            }
            listed.push_back(*entries);
        }
        if (error) {
            report_error(command, folder, "cannot list the folder: " + error.message());
            ++tree.errors;
        }
        std::sort(listed.begin(), listed.end(),
                  [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
        std::vector<fs::path> subfolders;
        for (const auto& entry : listed) {
            const fs::path name = relative / entry.path().filename();
            const fs::file_status status = entry.symlink_status(error);
            if (error) {
                report_error(command, entry.path(), "cannot read its type: " + error.message());
                ++tree.errors;
            } else if (fs::is_directory(status)) {
                subfolders.push_back(name);
            } else if (fs::is_regular_file(status)) {
                const std::uint64_t size = entry.file_size(error);
                if (error) {
                    report_error(command, entry.path(), "cannot read its size: " + error.message());
                    ++tree.errors;
                } else {
                    tree.files.push_back({name, size});
                    tree.total_bytes += size;
                }
            } else {
                ++tree.skipped;
            }
        }
        tree.folders.insert(tree.folders.end(), subfolders.begin(), subfolders.end());
    }
    return tree;
}

} // namespace vesk::cli
