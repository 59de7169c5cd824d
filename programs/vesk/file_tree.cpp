#include "file_tree.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <unordered_map>

#include "console.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "quoting.hpp"
#include "threads.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

/// Reads what the listing did not give of the files at `indices`, which lie
/// in `folder`, a few hundred to a thread: each costs a system call. Files
/// that cannot be read are reported and marked in `drop`.
void complete_files(Tree& tree, const HeldFolder& folder, const std::vector<std::size_t>& indices,
                    const std::vector<NativePath>& names, TreeDetail detail, std::string_view command,
                    std::vector<std::uint8_t>& drop) {
    constexpr std::size_t per_task = 256;
    std::atomic<std::size_t> errors{0};
    parallel_for((indices.size() + per_task - 1) / per_task, worker_count(), [&](std::size_t task) {
        const std::size_t end = std::min(indices.size(), (task + 1) * per_task);
        for (std::size_t k = task * per_task; k < end; ++k) {
            TreeFile& file = tree.files[indices[k]];
            std::string problem;
            FileMetadata read;
            EntryKind kind = EntryKind::file;
            bool done = folder.entry_metadata(names[k], read, problem, &kind);
            if (done && kind != EntryKind::file) {
                problem = "is no longer a regular file";
                done = false;
            }
            if (done) {
                file.size = read.size;
                if (detail == TreeDetail::metadata) {
                    file.metadata = read;
                }
            } else {
                report_error(command, file.path, "cannot read its size: " + problem);
                drop[indices[k]] = 1;
                ++errors;
            }
        }
    });
    tree.errors += errors;
}

/// Drops the files marked in `drop` and counts the bytes of those kept.
void keep_files(Tree& tree, const std::vector<std::uint8_t>& drop) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
        if (drop[i] == 0) {
            tree.total_bytes += tree.files[i].size;
            if (kept != i) {
                tree.files[kept] = std::move(tree.files[i]);
            }
            ++kept;
        }
    }
    tree.files.resize(kept);
}

/// Where each listed folder lies: its parent's index in Tree::folders (none
/// for the root), its name there, and the identity its parent's listing saw.
struct FolderPlace {
    std::size_t parent;
    NativePath name;
    FileIdentity identity;
};

constexpr std::size_t no_parent = static_cast<std::size_t>(-1);

/// Opens listed folders from the root down, one name at a time and each
/// checked against the listing. The folders on the way to the last one
/// opened stay held, so that its siblings and children are each one open
/// away; no more are held than the tree is deep.
class FolderOpener {
public:
    FolderOpener(const HeldFolder& root, const std::vector<FolderPlace>& places) : root_(root), places_(places) {}

    /// The folder `index`, opened; null with `outcome` and `problem` set when it cannot be.
    const HeldFolder* open(std::size_t index, HeldOpen& outcome, std::string& problem) {
        outcome = HeldOpen::opened;
        if (places_[index].parent == no_parent) {
            return &root_;
        }
        std::vector<std::size_t> way; // the folders below the root down to `index`, deepest first
        for (std::size_t k = index; places_[k].parent != no_parent; k = places_[k].parent) {
            way.push_back(k);
        }
        std::size_t shared = 0;
        while (shared < held_.size() && shared < way.size() && held_[shared].first == way[way.size() - 1 - shared]) {
            ++shared;
        }
        held_.resize(shared);
        for (std::size_t depth = shared; depth < way.size(); ++depth) {
            const std::size_t k = way[way.size() - 1 - depth];
            const HeldFolder& parent = depth == 0 ? root_ : held_.back().second;
            HeldFolder child;
            outcome = parent.open_folder(places_[k].name, &places_[k].identity, child, problem);
            if (outcome != HeldOpen::opened) {
                return nullptr;
            }
            held_.emplace_back(k, std::move(child));
        }
        return &held_.back().second;
    }

private:
    const HeldFolder& root_;
    const std::vector<FolderPlace>& places_;
    std::vector<std::pair<std::size_t, HeldFolder>> held_;
};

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
bool add_link(Tree& tree, const HeldFolder& folder, const NativePath& name, TreeLink link,
              std::string_view command) {
    std::string problem;
    if (!folder.entry_metadata(name, link.metadata, problem) ||
        (symbolic_links_kept && !folder.entry_link(name, link.target, problem))) {
        report_error(command, link.path, "cannot read the symbolic link: " + problem);
        return false;
    }
    tree.links.push_back(std::move(link));
    return true;
}

} // namespace

Tree scan_tree(const NativePath& root, std::string_view command, TreeDetail detail, NamesApart names) {
    HeldFolder held;
    std::string problem;
    if (!held.open(root, problem)) {
        Tree tree;
        tree.root = root;
        report_error(command, root, "cannot list the folder: " + problem);
        ++tree.errors;
        return tree;
    }
    return scan_tree(held, command, detail, names);
}

Tree scan_tree(const HeldFolder& root, std::string_view command, TreeDetail detail, NamesApart names,
               const std::function<void()>& after_first_folder) {
    const bool metadata = detail == TreeDetail::metadata;
    Tree tree;
    tree.root = root.path();
    tree.folders.emplace_back();
    std::vector<FolderPlace> places{{no_parent, {}, {}}};
    std::vector<std::uint8_t> left_out{0}; // folders found changed when they were opened
    std::vector<std::uint8_t> drop;        // files whose metadata could not be read
    FolderOpener opener(root, places);
    std::vector<ListedEntry> entries;
    std::vector<std::size_t> incomplete;
    std::vector<NativePath> incomplete_names;
    FolderNames held;
    // Breadth by folder, depth by name: each folder's entries are sorted, and a
    // folder's subfolders are visited in turn after its files.
    for (std::size_t next = 0; next < tree.folders.size(); ++next) {
        const NativePath relative = tree.folders[next];
        const NativePath folder = join(tree.root, relative);
        std::string problem;
        HeldOpen outcome = HeldOpen::opened;
        const HeldFolder* const here = opener.open(next, outcome, problem);
        if (metadata) {
            tree.folder_metadata.emplace_back();
        }
        if (here == nullptr) {
            if (outcome == HeldOpen::changed) {
                report_error(command, folder, "changed while it was listed; left out");
                left_out[next] = 1;
            } else {
                report_error(command, folder, "cannot list the folder: " + problem);
            }
            ++tree.errors;
            continue;
        }
        if (metadata) {
            // Read from the folder opened, so never from a link put in its place.
            FileMetadata read;
            if (here->metadata(read, problem)) {
                tree.folder_metadata.back() = read;
            } else {
                report_error(command, folder, "cannot read the folder's metadata: " + problem);
                ++tree.errors;
            }
        }
        entries.clear();
        if (!here->list(entries, problem)) {
            report_error(command, folder, "cannot list the folder: " + problem);
            ++tree.errors;
        }
        std::sort(entries.begin(), entries.end(),
                  [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
        held.clear();
        incomplete.clear();
        incomplete_names.clear();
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
            case EntryKind::folder: {
                // Its identity now, to know it by when it is opened in its turn.
                FileMetadata found;
                EntryKind kind = EntryKind::folder;
                if (!here->entry_metadata(entry.name, found, problem, &kind) || kind != EntryKind::folder) {
                    report_error(command, join(folder, entry.name),
                                 kind != EntryKind::folder ? "changed while it was listed; left out"
                                                           : "cannot list the folder: " + problem);
                    ++tree.errors;
                    break;
                }
                tree.folders.push_back(join(relative, entry.name));
                places.push_back({next, entry.name, found.identity});
                left_out.push_back(0);
                break;
            }
            case EntryKind::file:
                if (metadata ? !entry.has_metadata : !entry.sized) {
                    incomplete.push_back(tree.files.size());
                    incomplete_names.push_back(entry.name);
                }
                tree.files.push_back({join(folder, entry.name), join(relative, entry.name), entry.size,
                                      entry.metadata});
                drop.push_back(0);
                break;
            case EntryKind::link:
                if (!metadata) {
                    ++tree.skipped;
                } else if (!add_link(tree, *here, entry.name,
                                     {join(folder, entry.name), join(relative, entry.name), {}}, command)) {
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
        // While the folder is held: its files are read from it by their names.
        complete_files(tree, *here, incomplete, incomplete_names, detail, command, drop);
        if (next == 0 && after_first_folder) {
            after_first_folder();
        }
    }
    keep_files(tree, drop);
    // A folder left out takes nothing with it: its entries were never listed.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < tree.folders.size(); ++k) {
        if (left_out[k] == 0) {
            if (kept != k) {
                tree.folders[kept] = std::move(tree.folders[k]);
                if (metadata) {
                    tree.folder_metadata[kept] = std::move(tree.folder_metadata[k]);
                }
            }
            ++kept;
        }
    }
    tree.folders.resize(kept);
    if (metadata) {
        tree.folder_metadata.resize(kept);
    }
    return tree;
}

} // namespace vesk::cli
