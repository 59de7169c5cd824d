// Restoring: each written file's, made link's and folder's owner (when the run
// may give any), permissions (the read-only attribute on Windows), ACLs and
// extended attributes, and modification time, in that order (restore_metadata
// says why). The times of folders change with each entry made in them, so
// those come last, deepest first; DEST itself stays private until the compare
// has ended, and takes its own last of all. A folder's default ACL is set only
// then too, so that no copy made in it took it on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "console.hpp"
#include "os/attributes.hpp"
#include "os/files.hpp"
#include "os/users.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// Where an entry's source lies, to read its ACLs and attributes from: its
/// SRC's held folder and its names below it, and the path for messages.
struct SourceName {
    const HeldFolder& root;
    NativePath relative;
    const NativePath& shown;
};

/// Sets each of `attributes` on the copy `path`; `landed` gets those that
/// took. A refused access ACL leaves the group bits of `permissions` those of
/// the ACL's owning-group entry (within the mask), never the mask alone, so
/// that the copy grants its group no more than the source did. On a link, an attribute that the system
/// sets on no link is left, and counted.
void copy_attributes(const Plan& plan, Tally& tally, const NativePath& path, bool link,
                     const ExtendedAttributes& attributes, std::uint32_t& permissions, ExtendedAttributes& landed) {
    const NativePath reached = plan.reached(path);
    for (const ExtendedAttribute& attribute : attributes) {
        bool refused = false;
        std::string problem;
        if (write_attribute(reached, attribute, refused, problem)) {
            landed.push_back(attribute);
            ++tally.attributes_set;
            continue;
        }
        if (link && refused) {
            ++tally.link_attributes_left;
            continue;
        }
        if (!is_access_acl(attribute)) {
            tally.fail(path, (is_acl(attribute) ? "its default ACL cannot be kept: "
                                                : "its extended attribute " + attribute.name +
                                                      " cannot be kept: ") +
                                 problem);
            continue;
        }
        const std::optional<std::uint32_t> group = owning_group_bits(attribute.value);
        // What the owning group may do: its entry, within the mask (the group bits now).
        const std::uint32_t mask = (permissions >> 3) & 07u;
        const std::uint32_t narrowed = (permissions & ~070u) | ((group.value_or(0) & mask) << 3);
        std::string narrowing;
        if (!set_permissions(reached, narrowed, narrowing)) {
            tally.fail(path, "its ACL cannot be kept (" + problem +
                                 "), and its group bits cannot be narrowed to the ACL's owning group: " + narrowing);
            continue;
        }
        permissions = narrowed;
        tally.fail(path, "its ACL cannot be kept (" + problem +
                             "); its group has only the ACL's owning-group permissions");
    }
}

/// Sets `path`'s metadata to `wanted` and its ACLs and attributes to those of
/// `source` (none when it is empty); the permissions it was given, which lose
/// any set-id bit when the copy's owner is not the source's, and the group
/// bits an ACL granted when the ACL cannot be kept. `as_written`: the copy's
/// metadata read once it was written, when there is one.
Permissions set(const Plan& plan, Tally& tally, const NativePath& path, const FileMetadata& wanted, bool link,
                const std::optional<SourceName>& source, ExtendedAttributes& landed,
                const FileMetadata* as_written = nullptr) {
    FileMetadata metadata = wanted;
    std::string problem;
    ExtendedAttributes attributes;
    if (source && !read_attributes(source->root, source->relative, plan.keep_system_attributes, attributes, problem)) {
        tally.fail(source->shown, "cannot read its ACLs and extended attributes: " + problem);
    }
    std::optional<std::uint32_t> permissions; // once the attributes are set: the mode they leave
    const auto before_times = [&] {
        permissions = metadata.permissions;
        copy_attributes(plan, tally, path, link, attributes, *permissions, landed);
    };
    if (restore_metadata(plan.destination_held, plan.below_destination(path), metadata, link, plan.keep_owners,
                         problem, as_written, attributes.empty() ? std::function<void()>() : before_times)) {
        ++tally.restored;
        tally.set_id_cleared += (metadata.permissions & 06000u) != (wanted.permissions & 06000u);
    } else {
        tally.fail(path, problem);
    }
    return permissions && !link ? *permissions : metadata.permissions;
}

/// `path`: a name below DEST's held folder (Plan::reached).
bool is_folder(const NativePath& path) {
    std::error_code missing; // a folder not made is reported by verify
    return std::filesystem::is_directory(path, missing);
}

std::optional<SourceName> folder_source(const Plan& plan, const Folder& folder) {
    return SourceName{plan.sources[folder.root], folder.relative, folder.source};
}

} // namespace

void restore(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    const Stopwatch clock;
    // Files and links in any order, on the pool's threads: none is inside another.
    parallel_for(plan.entries.size(), worker_count(), [&](std::size_t i) {
        const Entry& entry = plan.entries[i];
        const EntryOutcome& outcome = outcomes.entries[i];
        if (outcome.written) {
            const SourceName source{plan.sources[entry.root], entry.relative(), entry.source};
            // Read once it was written, when that was needed (note_written).
            const bool read = outcome.first < 0 && entry.size > 0;
            outcomes.entry_permissions[i] = set(plan, tally, entry.target, entry.metadata, false, source,
                                                outcomes.entry_attributes[i], read ? &outcome.written_as : nullptr);
        }
    });
    parallel_for(plan.symbolic_links.size(), worker_count(), [&](std::size_t i) {
        const SymbolicLink& link = plan.symbolic_links[i];
        if (outcomes.symbolic_link_made[i] != 0) {
            const SourceName source{plan.sources[link.root], link.relative, link.source};
            set(plan, tally, link.target, link.metadata, true, source, outcomes.link_attributes[i]);
        }
    });
    for (std::size_t k = plan.folders.size(); k-- > 1;) { // deepest first, DEST itself left
        const Folder& folder = plan.folders[k];
        if (folder.metadata && is_folder(plan.reached(folder.target))) {
            outcomes.folder_permissions[k] = set(plan, tally, folder.target, *folder.metadata, false,
                                                 folder_source(plan, folder), outcomes.folder_attributes[k]);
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
        outcomes.folder_permissions.front() =
            set(plan, tally, destination.target, *destination.metadata, false, folder_source(plan, destination),
                outcomes.folder_attributes.front());
    } else if (!release_private_folder(plan.destination_held, problem)) {
        tally.fail(destination.target, problem);
    }
    tally.seconds.restore += clock.seconds();
}

} // namespace vesk::cli::roundtrip
