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
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// Sets `path`'s metadata to `wanted`; the permissions it was given, which
/// lose any set-id bit when the copy's owner is not the source's.
Permissions set(const Plan& plan, Tally& tally, const NativePath& path, const FileMetadata& wanted, bool link,
               const FileMetadata* as_written = nullptr) {
    FileMetadata metadata = wanted;
    std::string problem;
    if (restore_metadata(plan.destination_held, plan.below_destination(path), metadata, link, plan.keep_owners,
                         problem, as_written)) {
        ++tally.restored;
        tally.set_id_cleared += metadata.permissions != wanted.permissions;
    } else {
        tally.fail(path, problem);
    }
    return metadata.permissions;
}

/// `path`: a name below DEST's held folder (Plan::reached).
bool is_folder(const NativePath& path) {
    std::error_code missing; // a folder not made is reported by verify
    return std::filesystem::is_directory(path, missing);
}

} // namespace

void restore(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    const Stopwatch clock;
    // Files and links in any order, on the pool's threads: none is inside another.
    parallel_for(plan.entries.size(), worker_count(), [&](std::size_t i) {
        const Entry& entry = plan.entries[i];
        const EntryOutcome& outcome = outcomes.entries[i];
        if (outcome.written) {
            // Read once it was written, when that was needed (note_written).
            const bool read = outcome.first < 0 && entry.size > 0;
            outcomes.entry_permissions[i] =
                set(plan, tally, entry.target, entry.metadata, false, read ? &outcome.written_as : nullptr);
        }
    });
    parallel_for(plan.symbolic_links.size(), worker_count(), [&](std::size_t i) {
        const SymbolicLink& link = plan.symbolic_links[i];
        if (outcomes.symbolic_link_made[i] != 0) {
            set(plan, tally, link.target, link.metadata, true);
        }
    });
    for (std::size_t k = plan.folders.size(); k-- > 1;) { // deepest first, DEST itself left
        const Folder& folder = plan.folders[k];
        if (folder.metadata && is_folder(plan.reached(folder.target))) {
            outcomes.folder_permissions[k] = set(plan, tally, folder.target, *folder.metadata, false);
        }
    }
    tally.seconds.restore = clock.seconds();
}

void release_destination(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    const Folder& destination = plan.folders.front();
    if (!is_folder(plan.reached(destination.target))) {
        return; // reported by verify_destination
    }
    const Stopwatch clock;
    std::string problem;
    if (destination.metadata) {
        outcomes.folder_permissions.front() = set(plan, tally, destination.target, *destination.metadata, false);
    } else if (!release_private_folder(plan.destination_held, problem)) {
        tally.fail(destination.target, problem);
    }
    tally.seconds.restore += clock.seconds();
}

} // namespace vesk::cli::roundtrip
