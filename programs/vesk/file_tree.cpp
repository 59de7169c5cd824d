#include "file_tree.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "console.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "quoting.hpp"
#include "threads.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

/// Reads what the listing did not give of the files at `indices`, a few
/// hundred to a thread: each costs a system call. Files that cannot be read
/// are reported and dropped.
void complete_files(Tree& tree, const std::vector<std::size_t>& indices, TreeDetail detail,
                    std::string_view command) {
    constexpr std::size_t per_task = 256;
    std::vector<std::uint8_t> keep(tree.files.size(), 1);
    std::atomic<std::size_t> errors{0};
    parallel_for((indices.size() + per_task - 1) / per_task, worker_count(), [&](std::size_t task) {
        const std::size_t end = std::min(indices.size(), (task + 1) * per_task);
        for (std::size_t k = task * per_task; k < end; ++k) {
            TreeFile& file = tree.files[indices[k]];
            std::string problem;
            bool read = false;
            if (detail == TreeDetail::sizes) {
                read = file_entry_size(file.path, file.size, problem);
            } else if (read_metadata(file.path, file.metadata, problem)) {
                file.size = file.metadata.size;
                read = true;
            }
            if (!read) {
                report_error(command, file.path, "cannot read its size: " + problem);
                keep[indices[k]] = 0;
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

/// A name of one folder's listing, nothing more: not empty, "." or "..", and
/// holding no separator of this system ("/", and "\" on Windows).
bool is_single_name(const NativePath& name) {
    const bool dots = name.size() <= 2 && name.find_first_not_of('.') == NativePath::npos;
    return !dots && name.find('/') == NativePath::npos &&
           name.find(fs::path::preferred_separator) == NativePath::npos;
}

/// The names one folder of the destination holds so far, by their folded keys.
class FolderNames {
public:
    void clear() { held_.clear(); }

    /// Takes `name` when the destination can hold it apart from those taken
    /// before; else reports it and leaves it out.
    bool hold(const NativePath& name, const NativePath& folder, std::string_view command) {
        if (!names_can_fold) {
            return true; // each name of a listing is its own
        }
        const auto [first, added] = held_.try_emplace(folded_name(name), name);
        if (added || !same_entry_name(first->second, name)) {
            return true;
        }
        report_error(command, join(folder, name),
                     "not written: DEST's folder cannot hold it apart from " + shell_quoted(first->second));
        return false;
    }

private:
    std::unordered_map<NativePath, NativePath> held_; // folded key -> the name taken
};

/// Adds a symbolic link with its target and metadata; false (reported) when
/// they cannot be read.
bool add_link(Tree& tree, TreeLink link, std::string_view command) {
    std::string problem;
    if (!read_metadata(link.path, link.metadata, problem) ||
        (symbolic_links_kept && !read_link(link.path, link.target, problem))) {
        report_error(command, link.path, "cannot read the symbolic link: " + problem);
        return false;
    }
    tree.links.push_back(std::move(link));
    return true;
}

} // namespace

Tree scan_tree(const NativePath& root, std::string_view command, TreeDetail detail, NamesApart names) {
    const bool metadata = detail == TreeDetail::metadata;
    Tree tree;
    tree.root = root;
    tree.folders.emplace_back();
    // Each folder's identity in its parent's listing, where the listing gives
    // one (Windows): it is listed only if it is still that folder.
    std::vector<std::optional<FileIdentity>> listed_as(1);
    std::vector<ListedEntry> entries;
    std::vector<std::size_t> incomplete;
    FolderNames held;
    // Breadth by folder, depth by name: each folder's entries are sorted, and a
    // folder's subfolders are visited in turn after its files.
    for (std::size_t next = 0; next < tree.folders.size(); ++next) {
        const NativePath relative = tree.folders[next];
        const NativePath folder = join(root, relative);
        std::string problem;
        if (metadata) {
            FileMetadata read;
            if (read_metadata(folder, read, problem)) {
                tree.folder_metadata.emplace_back(read);
            } else {
                tree.folder_metadata.emplace_back();
                report_error(command, folder, "cannot read the folder's metadata: " + problem);
                ++tree.errors;
            }
        }
        entries.clear();
        const std::optional<FileIdentity> listed = listed_as[next];
        // The root as the operand names it; every folder below as itself.
        const Links links = next == 0 ? Links::follow : Links::not_follow;
        if (!list_folder(folder, entries, problem, links, listed ? &*listed : nullptr)) {
            report_error(command, folder, "cannot list the folder: " + problem);
            ++tree.errors;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        held.clear();
        for (const auto& entry : entries) {
            if (!is_single_name(entry.name)) {
                report_error(command, folder, "lists a name that is no single name, " + shell_quoted(entry.name) +
                                                  "; left out");
                ++tree.errors;
                continue;
            }
            if (names == NamesApart::checked && !held.hold(entry.name, folder, command)) {
                ++tree.errors;
                continue;
            }
            switch (entry.kind) {
            case EntryKind::folder:
                tree.folders.push_back(join(relative, entry.name));
                listed_as.push_back(entry.has_metadata ? std::optional(entry.metadata.identity) : std::nullopt);
                break;
            case EntryKind::file:
                if (metadata ? !entry.has_metadata : !entry.sized) {
                    incomplete.push_back(tree.files.size());
                }
                tree.files.push_back({join(folder, entry.name), join(relative, entry.name), entry.size,
                                      entry.metadata});
                break;
            case EntryKind::link:
                if (!metadata) {
                    ++tree.skipped;
                } else if (!add_link(tree, {join(folder, entry.name), join(relative, entry.name), {}}, command)) {
                    ++tree.errors;
                }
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
    complete_files(tree, incomplete, detail, command);
    return tree;
}

} // namespace vesk::cli
