// Verifying: every file of DEST compared with its source byte for byte as its
// batch is written, spread over the pool's threads; once all is restored, each
// file's metadata, each hard link as a name of the same file, each symbolic
// link's target and time, each folder's presence and metadata, ACLs and
// extended attributes among it.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "console.hpp"
#include "file_io.hpp"
#include "os/attributes.hpp"
#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {
namespace {

bool same_owners(const FileMetadata& a, const FileMetadata& b) { return a.owner == b.owner && a.group == b.group; }

/// What differs between the ACLs and attributes a copy has and those it was
/// given; empty when none does.
std::string attributes_differ(const ExtendedAttributes& copy, const ExtendedAttributes& expected) {
    for (std::size_t k = 0; k < std::max(copy.size(), expected.size()); ++k) {
        if (k < copy.size() && k < expected.size() && copy[k] == expected[k]) {
            continue;
        }
        const ExtendedAttribute& first = k < expected.size() && (k >= copy.size() || expected[k].name <= copy[k].name)
                                             ? expected[k]
                                             : copy[k];
        if (is_acl(first)) {
            return std::string("its ") + (is_access_acl(first) ? "ACL" : "default ACL") + " differs from the source's";
        }
        return "its extended attribute " + first.name + " differs from the source's";
    }
    return {};
}

/// Whether the copy `target` has the ACLs and attributes restore gave it and
/// no others (one list call when it has none); reports any difference.
bool attributes_came_back(const Plan& plan, Tally& tally, const NativePath& target,
                          const ExtendedAttributes& expected) {
    ExtendedAttributes copy;
    std::string problem;
    if (!read_attributes(plan.destination_held, plan.below_destination(target), plan.keep_system_attributes, copy,
                         problem)) {
        tally.fail(target, "cannot read its ACLs and extended attributes: " + problem);
        return false;
    }
    const std::string difference = attributes_differ(copy, expected);
    if (!difference.empty()) {
        tally.fail(target, difference);
        return false;
    }
    return true;
}

/// Whether `target`'s restored metadata is the source's (less any set-id bit
/// that restore had to drop); reports any difference.
bool metadata_came_back(const Plan& plan, Tally& tally, const NativePath& target, const FileMetadata& source,
                        bool link, const ExtendedAttributes& attributes) {
    FileMetadata copy;
    std::string problem;
    if (!plan.destination_held.entry_kept_metadata(plan.below_destination(target), copy, problem)) {
        tally.fail(target, "cannot read its metadata: " + problem);
        return false;
    }
    if (plan.keep_owners && !same_owners(source, copy)) {
        tally.fail(target, "its owner or group differs from the source's");
        return false;
    }
    if (copy.modified != source.modified) {
        // Where restore was given a time the file system cannot hold, this is
        // where it shows: restore does not read its times back.
        tally.fail(target, "its modification time did not land as given: the file system holds " +
                               describe(copy.modified) + " for " + describe(source.modified));
        return false;
    }
    if (!link && copy.permissions != source.permissions) {
        tally.fail(target, std::string("its ") + permissions_name + " differ from the source's");
        return false;
    }
    return attributes_came_back(plan, tally, target, attributes);
}

/// The folders on the way to the last source and copy compared, and the bytes
/// read of each: one for each run of files that the compare stage hands to a
/// thread.
struct CompareWay {
    HeldParent sources;
    HeldParent copies;
    std::vector<std::uint8_t> bytes;
};

constexpr std::size_t compare_chunk = 256 << 10;

/// Compares an entry's copy with its source, opened as packing opened it: from
/// SRC down without following a link, and only if it is still the file listed.
/// Both are read with pread on the descriptors opened here, nothing reopened.
Sameness compare_with_source(const Plan& plan, CompareWay& way, const Entry& entry, std::string& error) {
    ListedFile source;
    switch (source.open(way.sources, plan.sources[entry.root], entry.relative(), entry.metadata, error)) {
    case ListedOpen::opened: break;
    case ListedOpen::changed: error = shell_quoted(entry.source) + ": is no longer the file listed"; return Sameness::unreadable;
    case ListedOpen::failed: error = shell_quoted(entry.source) + ": cannot open: " + error; return Sameness::unreadable;
    }
    // The copy is reached from DEST's held folder, which is the running
    // user's, 0700 and locked: nobody else can change what its names hold.
    ListedFile copy;
    switch (open_made(copy, way.copies, plan.destination_held, plan.below_destination(entry.target), error)) {
    case ListedOpen::opened: break;
    case ListedOpen::changed: return Sameness::different; // a link in its place
    case ListedOpen::failed: error = shell_quoted(entry.target) + ": " + error; return Sameness::unreadable;
    }
    // The source has the listed size by its fstat: that many bytes are read of
    // it, and one more is asked of the copy, whose read ends at its end.
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, compare_chunk));
    way.bytes.resize(2 * part + 1);
    std::uint8_t* const left = way.bytes.data();
    std::uint8_t* const right = left + part;
    for (std::uint64_t offset = 0;;) {
        const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - offset, part));
        const bool last = offset + asked == entry.size;
        std::size_t got_left = 0, got_right = 0;
        if (asked > 0 && !source.read_part(offset, left, asked, got_left, error)) {
            error = shell_quoted(entry.source) + ": " + error;
            return Sameness::unreadable;
        }
        if (!(last ? copy.read_once(offset, right, asked + 1, got_right, error)
                   : copy.read_part(offset, right, asked, got_right, error))) {
            error = shell_quoted(entry.target) + ": " + error;
            return Sameness::unreadable;
        }
        if (got_left != asked || got_right != asked || std::memcmp(left, right, asked) != 0) {
            return Sameness::different;
        }
        if (last) {
            return Sameness::same;
        }
        offset += asked;
    }
}

/// Marks in `identical` each entry whose bytes came back and whose metadata
/// did too, on the pool's threads.
void verify_file_metadata(const Plan& plan, const Outcomes& outcomes, Tally& tally,
                          std::vector<std::uint8_t>& identical) {
    parallel_for(plan.entries.size(), worker_count(), [&](std::size_t i) {
        const Entry& entry = plan.entries[i];
        const FileMetadata restored = Outcomes::as_restored(entry.metadata, outcomes.entry_permissions[i]);
        if (outcomes.entries[i].contents_same && metadata_came_back(plan, tally, entry.target, restored, false,
                                                                     outcomes.entry_attributes[i])) {
            identical[i] = 1;
            ++tally.identical;
        }
    });
}

void verify_hard_links(const Plan& plan, const Outcomes& outcomes, Tally& tally,
                       const std::vector<std::uint8_t>& entry_identical) {
    for (std::size_t k = 0; k < plan.hard_links.size(); ++k) {
        const HardLink& link = plan.hard_links[k];
        if (outcomes.hard_link_made[k] == 0 || entry_identical[link.first] == 0) {
            continue;
        }
        FileMetadata copy, first;
        std::string problem;
        if (!plan.destination_held.entry_metadata(plan.below_destination(link.target), copy, problem) ||
            !plan.destination_held.entry_metadata(plan.below_destination(plan.entries[link.first].target), first,
                                                  problem)) {
            tally.fail(link.target, "cannot read its metadata: " + problem);
        } else if (copy.identity != first.identity) {
            tally.fail(link.target, "is not a hard link of " + shell_quoted(plan.entries[link.first].target));
        } else {
            ++tally.identical;
        }
    }
}

void verify_symbolic_links(const Plan& plan, const Outcomes& outcomes, Tally& tally) {
    for (std::size_t k = 0; k < plan.symbolic_links.size(); ++k) {
        const SymbolicLink& link = plan.symbolic_links[k];
        if (outcomes.symbolic_link_made[k] == 0) {
            continue;
        }
        NativePath holds;
        std::string problem;
        if (!plan.destination_held.entry_link(plan.below_destination(link.target), holds, problem)) {
            tally.fail(link.target, "cannot read the symbolic link: " + problem);
        } else if (holds != link.holds) {
            tally.fail(link.target,
                       "the symbolic link holds " + shell_quoted(holds) + ", not " + shell_quoted(link.holds));
        } else if (metadata_came_back(plan, tally, link.target, link.metadata, true, outcomes.link_attributes[k])) {
            ++tally.links_identical;
        }
    }
}

void verify_folder(const Plan& plan, const Outcomes& outcomes, Tally& tally, std::size_t k) {
    const Folder& folder = plan.folders[k];
    std::error_code error;
    if (!std::filesystem::is_directory(plan.reached(folder.target), error)) {
        tally.fail(folder.target, "the folder was not created");
    } else if (!folder.metadata ||
               metadata_came_back(plan, tally, folder.target,
                                  Outcomes::as_restored(*folder.metadata, outcomes.folder_permissions[k]), false,
                                  outcomes.folder_attributes[k])) {
        ++tally.folders_found;
    }
}

} // namespace

void compare_contents(const Plan& plan, Outcomes& outcomes, Tally& tally, const std::vector<std::size_t>& written) {
    // Runs of files in listing order, so that a run's files share their folders.
    constexpr std::size_t run = 256;
    parallel_for((written.size() + run - 1) / run, worker_count(), [&](std::size_t r) {
        CompareWay way;
        for (std::size_t k = r * run; k < std::min(written.size(), (r + 1) * run); ++k) {
            const Entry& entry = plan.entries[written[k]];
            std::string error;
            switch (compare_with_source(plan, way, entry, error)) {
            case Sameness::same: outcomes.entries[written[k]].contents_same = true; break;
            case Sameness::different: tally.fail(entry.target, "differs from " + shell_quoted(entry.source)); break;
            case Sameness::unreadable: tally.fail("cannot compare: " + error); break;
            }
            tally.compared_bytes += entry.size;
        }
    });
}

void verify(const Plan& plan, const Outcomes& outcomes, Tally& tally) {
    const Stopwatch clock;
    std::vector<std::uint8_t> entry_identical(plan.entries.size(), 0);
    verify_file_metadata(plan, outcomes, tally, entry_identical);
    verify_hard_links(plan, outcomes, tally, entry_identical);
    verify_symbolic_links(plan, outcomes, tally);
    for (std::size_t k = 1; k < plan.folders.size(); ++k) {
        verify_folder(plan, outcomes, tally, k);
    }
    tally.seconds.compare += clock.seconds();
}

void verify_destination(const Plan& plan, const Outcomes& outcomes, Tally& tally) {
    verify_folder(plan, outcomes, tally, 0);
}

} // namespace vesk::cli::roundtrip
