// Restoring: each written file's, made link's and folder's owner (when the run
// may give any), modification time and permissions (the read-only attribute on
// Windows). The times of folders change with each entry made in them, so those
// come last, deepest first; DEST itself stays private until the compare has
// ended, and takes its own last of all.
#include <filesystem>
#include <string>
#include <system_error>

#include "os/files.hpp"
#include "os/users.hpp"
#include "parallel.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

void set(Run& run, const NativePath& path, FileMetadata& metadata, bool link) {
    const std::uint32_t asked = metadata.permissions;
    std::string problem;
    if (restore_metadata(path, metadata, link, run.keep_owners, problem)) {
        ++run.restored;
        run.set_id_cleared += metadata.permissions != asked;
    } else {
        run.fail(path, problem);
    }
}

bool is_folder(const NativePath& path) {
    std::error_code missing; // a folder not made is reported by verify
    return std::filesystem::is_directory(path, missing);
}

} // namespace

void restore(Run& run) {
    const Stopwatch clock;
    // Files and links in any order, on the pool's threads: none is inside another.
    parallel_for(run.entries.size(), worker_count(), [&](std::size_t i) {
        Entry& entry = run.entries[i];
        if (entry.written) {
            set(run, entry.target, entry.metadata, false);
        }
    });
    parallel_for(run.symbolic_links.size(), worker_count(), [&](std::size_t i) {
        SymbolicLink& link = run.symbolic_links[i];
        if (link.made) {
            set(run, link.target, link.metadata, true);
        }
    });
    for (auto folder = run.folders.rbegin(); folder + 1 < run.folders.rend(); ++folder) {
        if (folder->metadata && is_folder(folder->target)) {
            set(run, folder->target, *folder->metadata, false);
        }
    }
    run.seconds.restore = clock.seconds();
}

void release_destination(Run& run) {
    Folder& destination = run.folders.front();
    if (!is_folder(destination.target)) {
        return; // reported by verify_destination
    }
    const Stopwatch clock;
    std::string problem;
    if (destination.metadata) {
        set(run, destination.target, *destination.metadata, false);
    } else if (!release_private_folder(destination.target, problem)) {
        run.fail(destination.target, problem);
    }
    run.seconds.restore += clock.seconds();
}

} // namespace vesk::cli::roundtrip
