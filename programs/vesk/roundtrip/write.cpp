// Writing: DEST's folders, empty ones included, in one batch_create_dirs call;
// then, batch by batch, its stored files through batch_write_files, which
// undoes the filter and verifies every CRC-32, each duplicate from its first
// copy's bytes, which that first call has decoded in place, the duplicates of
// earlier batches' files, and the files streamed; then the holes of sources
// that have them are punched into the copies written whole.
#include <algorithm>
#include <filesystem>
#include <string>

#include "console.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "path_batch.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/writing.hpp"

namespace vesk::cli::roundtrip {
namespace {

const char* write_failure(std::int32_t result) {
    switch (result) {
    case WRITE_CRC_MISMATCH: return "its unpacked bytes do not match their CRC-32; not written";
    case WRITE_OPEN_FAILED: return "cannot be created";
    case WRITE_IO_FAILED: return "could not be written whole";
    default: return "batch_write_files gave an unknown result";
    }
}

/// The files of one batch still to be written, column by column as
/// batch_write_files takes them. A file leaves every column at once, by erase.
struct PendingWrites {
    std::vector<std::size_t> entries; // into Run::entries
    std::vector<const vesk_path_char*> names;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    std::vector<std::uint8_t> filters;

    std::size_t size() const { return entries.size(); }

    void erase(std::size_t k) {
        const auto at = static_cast<std::ptrdiff_t>(k);
        entries.erase(entries.begin() + at);
        names.erase(names.begin() + at);
        sizes.erase(sizes.begin() + at);
        offsets.erase(offsets.begin() + at);
        crcs.erase(crcs.begin() + at);
        filters.erase(filters.begin() + at);
    }

    /// Unflags each filtered slice that an earlier call has decoded in place
    /// already: its bytes now match the CRC-32 as they are.
    void unflag_decoded(const std::uint8_t* bytes) {
        for (std::size_t k = 0; k < size(); ++k) {
            if (filters[k] != 0 && fast_crc32(bytes + offsets[k], sizes[k], 0) == crcs[k]) {
                filters[k] = 0;
            }
        }
    }
};

NativePath last_name(const NativePath& path) {
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) {
        --start;
    }
    return path.substr(start);
}

bool lies_below(const NativePath& path, const NativePath& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && is_separator(path[folder.size()]);
}

// Windows keeps a short 8.3 name beside each long one and opens a name of that
// shape as whichever entry holds it, so writing a name such as PROGRA~1 could
// open an entry written before under a long name. Such names are made before
// the others of their step (a long name made later gets a short name of its
// own), and only when nothing answers to them yet: a folder made before a
// file may hold that name.

/// Whether a name below DEST on `target`'s way may be another entry's short name.
bool short_shaped_on_the_way(const NativePath& target, const NativePath& destination) {
    for (NativePath path = target; lies_below(path, destination);) {
        if (may_be_short_name(last_name(path))) {
            return true;
        }
        path.resize(path.size() - last_name(path).size() - 1);
    }
    return false;
}

/// Whether `target` lies in a folder left out for its short-shaped name.
bool in_refused_folder(const Outcomes& outcomes, const NativePath& target) {
    return std::any_of(outcomes.refused_folders.begin(), outcomes.refused_folders.end(),
                       [&](const NativePath& folder) { return lies_below(target, folder); });
}

/// Whether a short-shaped `target` is free; reported and false when an entry
/// made before answers to it.
bool short_name_free(Tally& tally, const NativePath& target) {
    if (!name_in_use(target)) {
        return true;
    }
    tally.fail(target, "not written: an entry written before answers to this name as its short name");
    return false;
}

void create_folders(Tally& tally, PathBatch& paths) {
    const std::uint32_t handled = batch_create_dirs(paths.pointers(), static_cast<std::uint32_t>(paths.size()));
    if (handled != paths.size()) {
        tally.fail("batch_create_dirs handled " + std::to_string(handled) + " of " + std::to_string(paths.size()) +
                 " folders");
    }
}

} // namespace

void make_folders(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    const Stopwatch clock;
    PathBatch paths;
    std::vector<const Folder*> short_shaped;
    for (const auto& folder : plan.folders) {
        if (names_can_fold && short_shaped_on_the_way(folder.target, plan.destination)) {
            short_shaped.push_back(&folder);
        } else if (!paths.add(plan.reached(folder.target))) {
            tally.fail(folder.target, "the name is not valid UTF-8; the library cannot create it");
        }
    }
    for (const Folder* folder : short_shaped) { // parents first, as listed
        if (in_refused_folder(outcomes, folder->target)) {
            continue;
        }
        if (may_be_short_name(last_name(folder->target)) && !short_name_free(tally, folder->target)) {
            outcomes.refused_folders.push_back(folder->target);
            continue;
        }
        PathBatch one;
        if (one.add(plan.reached(folder->target))) {
            create_folders(tally, one);
        }
    }
    create_folders(tally, paths);
    tally.seconds.folders = clock.seconds();
}

// Writes each slice's file from `bytes`. The first failure ends a call; it is
// reported, and the call is made again for the files not yet known to be
// written.
void write_members(const Plan& plan, Outcomes& outcomes, Tally& tally, std::uint8_t* bytes,
                   const std::vector<Slice>& slices) {
    PathBatch paths;
    PendingWrites pending;
    for (const Slice& slice : slices) {
        const Entry& entry = plan.entries[slice.entry];
        if (!paths.add(plan.reached(entry.target))) {
            tally.fail(entry.target, "the name is not valid UTF-8; the library cannot create it");
            continue;
        }
        pending.entries.push_back(slice.entry);
        pending.sizes.push_back(static_cast<std::uint32_t>(entry.size));
        pending.offsets.push_back(slice.offset);
        pending.crcs.push_back(outcomes.entries[slice.entry].crc);
        pending.filters.push_back(slice.filtered ? 1 : 0);
    }
    const vesk_path_char** names = paths.pointers();
    pending.names.assign(names, names + pending.size());
    while (pending.size() > 0) {
        std::int32_t failed = -1;
        std::uint32_t actual = 0;
        const std::int32_t result = batch_write_files(
            pending.names.data(), pending.sizes.data(), pending.offsets.data(), pending.crcs.data(),
            pending.filters.data(), static_cast<std::uint32_t>(pending.size()), bytes, &failed, &actual);
        if (result == WRITE_OK) {
            for (const std::size_t i : pending.entries) {
                note_written(plan, outcomes, tally, i);
            }
            return;
        }
        const auto k = static_cast<std::size_t>(failed);
        if (failed < 0 || k >= pending.size()) {
            tally.fail("batch_write_files failed without naming a file", pending.size());
            return;
        }
        tally.fail(plan.entries[pending.entries[k]].target, write_failure(result));
        pending.erase(k);
        pending.unflag_decoded(bytes);
    }
}

void note_written(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index) {
    const Entry& entry = plan.entries[index];
    std::string problem;
    // What a later duplicate copied from this one checks that it opens.
    EntryOutcome& outcome = outcomes.entries[index];
    if (outcome.first < 0 && entry.size > 0 &&
        !plan.destination_held.entry_metadata(plan.below_destination(entry.target), outcome.written_as, problem)) {
        tally.fail(entry.target, "written, but its metadata cannot be read: " + problem);
        return;
    }
    outcome.written = true;
    tally.written_bytes += entry.size;
}

bool may_write_alone(const Outcomes& outcomes, Tally& tally, const NativePath& target) {
    if (!names_can_fold) {
        return true;
    }
    if (in_refused_folder(outcomes, target)) {
        tally.fail(target, "not written: its folder was left out");
        return false;
    }
    return !may_be_short_name(last_name(target)) || short_name_free(tally, target);
}

void write_files(const Plan& plan, Outcomes& outcomes, Tally& tally, std::uint8_t* bytes,
                 const std::vector<Slice>& slices) {
    if (!names_can_fold) {
        write_members(plan, outcomes, tally, bytes, slices);
        return;
    }
    std::vector<Slice> plain, short_shaped;
    for (const Slice& slice : slices) {
        const NativePath& target = plan.entries[slice.entry].target;
        if (in_refused_folder(outcomes, target)) {
            tally.fail(target, "not written: its folder was left out");
        } else {
            (may_be_short_name(last_name(target)) ? short_shaped : plain).push_back(slice);
        }
    }
    std::erase_if(short_shaped, [&](const Slice& slice) { return !short_name_free(tally,
                  plan.entries[slice.entry].target); });
    write_members(plan, outcomes, tally, bytes, short_shaped);
    write_members(plan, outcomes, tally, bytes, plain);
}

void write_batch(const Plan& plan, Outcomes& outcomes, Tally& tally, Batch& batch, const HeldFolder& destination) {
    std::vector<Slice> slices;
    for (const std::size_t i : batch.stored) {
        slices.push_back({i, outcomes.entries[i].offset, outcomes.entries[i].status == FILE_STORED_FILTERED});
    }
    write_files(plan, outcomes, tally, batch.buffer.bytes.get(), slices);
    // The first call has decoded the filtered files in place: their
    // duplicates are written from the plain bytes.
    slices.clear();
    for (const std::size_t i : batch.copies) {
        slices.push_back({i, outcomes.entries[static_cast<std::size_t>(outcomes.entries[i].first)].offset, false});
    }
    write_files(plan, outcomes, tally, batch.buffer.bytes.get(), slices);
    write_earlier_copies(plan, outcomes, tally, batch, destination);
    for (const std::size_t i : batch.streamed) {
        copy_streamed_source(plan, outcomes, tally, i);
    }
    // Before the compare reads them: it compares the copies as they stay.
    for (const auto* list : {&batch.stored, &batch.copies, &batch.earlier_copies}) {
        punch_source_holes(plan, outcomes, tally, *list);
    }
    for (const auto* list : {&batch.stored, &batch.copies, &batch.earlier_copies, &batch.streamed}) {
        for (const std::size_t i : *list) {
            if (outcomes.entries[i].written) {
                batch.written.push_back(i);
            }
        }
    }
}

} // namespace vesk::cli::roundtrip
