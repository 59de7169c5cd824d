// Verifying: every file of DEST compared with its source byte for byte as its
// batch is written, spread over the pool's threads; once all is restored, each
// file's metadata, each hard link as a name of the same file, each symbolic
// link's target and time, each folder's presence and metadata, ACLs and
// extended attributes among it.
#include <algorithm>
#include <atomic>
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

/// A file larger than this is compared in ranges of this size, each on a
/// thread of the pool, so that one large file does not leave the others idle.
constexpr std::uint64_t compare_range = 8u << 20;

/// Compares bytes `begin` to `end` of an entry's copy with its source, both
/// opened here, the source as packing opened it: from SRC down without
/// following a link, and only if it is still the file listed. Both are read
/// with pread on the descriptors opened here, nothing reopened. The range that
/// ends the file also finds a copy that goes on past it.
Sameness compare_with_source(const Plan& plan, CompareWay& way, const Entry& entry, std::uint64_t begin,
                             std::uint64_t end, std::string& error) {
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
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, compare_chunk));
    way.bytes.resize(2 * part + 1);
    std::uint8_t* const left = way.bytes.data();
    std::uint8_t* const right = left + part;
    for (std::uint64_t offset = begin;;) {
        const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, part));
        const bool last = offset + asked == entry.size;
        const bool range_done = offset + asked == end;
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
        if (range_done) {
            return Sameness::same;
        }
        offset += asked;
    }
}

/// One piece of the compare stage's work: a run of files compared whole, or
/// one range of a file compared in ranges.
struct CompareTask {
    std::size_t first = 0; // in the batch's list of files written
    std::size_t last = 0;  // one past; for a range, first + 1
    std::uint64_t begin = 0;
    std::uint64_t end = 0; // 0 for a run
    std::size_t ranged = 0; // for a range: its file's place among the ranged files
};

/// What the ranges of one file found: how many are still to end, and whether
/// one has told what it found (only the first one does).
struct RangedFile {
    std::atomic<std::size_t> left{0};
    std::atomic<bool> told{false};
};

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
    // Runs of files in listing order, so that a run's files share their
    // folders; a large file in ranges of its own.
    constexpr std::size_t run = 256;
    std::vector<CompareTask> tasks;
    std::size_t ranged_files = 0;
    for (std::size_t k = 0; k < written.size();) {
        const std::uint64_t size = plan.entries[written[k]].size;
        if (size > compare_range) {
            for (std::uint64_t begin = 0; begin < size; begin += compare_range) {
                tasks.push_back({k, k + 1, begin, std::min(size, begin + compare_range), ranged_files});
            }
            ++ranged_files;
            ++k;
            continue;
        }
        std::size_t last = k + 1;
        while (last < written.size() && last - k < run && plan.entries[written[last]].size <= compare_range) {
            ++last;
        }
        tasks.push_back({k, last, 0, 0, 0});
        k = last;
    }
    std::vector<RangedFile> ranged(ranged_files);
    for (const CompareTask& task : tasks) {
        if (task.end != 0) {
            ++ranged[task.ranged].left;
        }
    }
    const auto tell = [&](const Entry& entry, std::size_t index, Sameness found, const std::string& error) {
        switch (found) {
        case Sameness::same: outcomes.entries[index].contents_same = true; break;
        case Sameness::different: tally.fail(entry.target, "differs from " + shell_quoted(entry.source)); break;
        case Sameness::unreadable: tally.fail("cannot compare: " + error); break;
        }
        tally.compared_bytes += entry.size;
    };
    parallel_for(tasks.size(), worker_count(), [&](std::size_t t) {
        const CompareTask& task = tasks[t];
        CompareWay way;
        for (std::size_t k = task.first; k < task.last; ++k) {
            const std::size_t index = written[k];
            const Entry& entry = plan.entries[index];
            std::string error;
            if (task.end == 0) {
                tell(entry, index, compare_with_source(plan, way, entry, 0, entry.size, error), error);
                continue;
            }
            // A file in ranges is told once: by the first range that finds it
            // not the same, or by the last range to end when none does.
            RangedFile& file = ranged[task.ranged];
            const Sameness found = compare_with_source(plan, way, entry, task.begin, task.end, error);
            const bool last_to_end = --file.left == 0;
            if ((found != Sameness::same || last_to_end) && !file.told.exchange(true)) {
                tell(entry, index, found, error);
            }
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
