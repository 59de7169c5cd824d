// Packing: every entry offered to its packing class's DedupTable, PE images
// through the branch filter, each batch handed on to be written as soon as it
// is packed.
// A file larger than a batch but within Settings::own_batch_limit is read once,
// in a batch of its own that also looks it up; a larger one is fingerprinted by
// check_large_file_dedup here and copied in chunks by writing.
#include <algorithm>
#include <string>

#include "batch_plan.hpp"
#include "console.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "path_batch.hpp"
#include "quoting.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {
namespace {

constexpr std::size_t batch_files = 4096;

/// What batch_read_files said of each file of one call, and whether the file
/// changed while it was read, which voids what was read of it.
struct ReadResults {
    std::vector<std::uint8_t> status;
    std::vector<std::uint32_t> crcs;
    std::vector<std::int32_t> duplicate_of;
    std::vector<std::uint8_t> changed;

    explicit ReadResults(std::size_t count) : status(count), crcs(count), duplicate_of(count), changed(count) {}
};

constexpr std::string_view changed_while_read = "changed while it was read; not written";

bool reach_source(const Plan& plan, Tally& tally, HeldParent& parent, const Entry& entry, ListedFile& file);

/// Where a duplicate is written from: its first copy's bytes in this batch, or
/// DEST's copy of an earlier batch's file; reported when there is none.
void place_duplicate(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, Batch& batch) {
    const Entry& entry = plan.entries[index];
    const auto first_index = static_cast<std::size_t>(outcomes.entries[index].first);
    const Entry& first = plan.entries[first_index];
    const EntryOutcome& first_outcome = outcomes.entries[first_index];
    if (first_outcome.status != FILE_STORED && first_outcome.status != FILE_STORED_FILTERED) {
        tally.fail(entry.source, "not written: its first copy " + shell_quoted(first.source) + " could not be packed");
    } else if (!first_outcome.streamed && first_outcome.batch == batch.number) {
        batch.copies.push_back(index);
    } else {
        batch.earlier_copies.push_back(index);
    }
}

/// Records in each entry of `members` what packing made of it, and in
/// `batch` which are stored and which are duplicates.
void take_batch_results(const Plan& plan, Outcomes& outcomes, Tally& tally, const std::vector<std::size_t>& members,
                        const ReadResults& results,
                        Batch& batch) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const Entry& entry = plan.entries[members[k]];
        EntryOutcome& outcome = outcomes.entries[members[k]];
        outcome.status = results.status[k];
        outcome.crc = results.crcs[k];
        if (outcome.status == FILE_NOT_READ) {
            tally.fail(entry.source, "cannot be read whole (missing, unreadable, or shorter than when listed)");
            continue;
        }
        if (outcome.status == FILE_DUPLICATE) {
            outcome.first = results.duplicate_of[k];
        } else {
            outcome.batch = batch.number;
            outcome.offset = offset;
            offset += entry.size;
        }
        if (results.changed[k] != 0) {
            outcome.status = FILE_NOT_READ;
            tally.fail(entry.source, changed_while_read);
        } else if (outcome.status == FILE_DUPLICATE) {
            place_duplicate(plan, outcomes, tally, members[k], batch);
        } else {
            batch.stored.push_back(members[k]);
        }
    }
    if (offset != batch.packed) {
        tally.fail("batch_read_files packed " + std::to_string(batch.packed) + " bytes, but its statuses"
                 " account for " + std::to_string(offset));
    }
}

void pack_batch(const Plan& plan, Outcomes& outcomes, Tally& tally, const PackingClass& packing, const Step& step,
                Batch& batch) {
    std::vector<ListedFile> files;
    files.reserve(step.count);
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    HeldParent parent; // the batch's files come in listing order, folder by folder
    for (std::size_t k = step.first; k < step.first + step.count; ++k) {
        const std::size_t i = packing.entries[k];
        const Entry& entry = plan.entries[i];
        if (!reach_source(plan, tally, parent, entry, files.emplace_back()) ||
            !paths.add(files.back().library_name())) {
            files.pop_back();
            continue;
        }
        members.push_back(i);
        sizes.push_back(static_cast<std::uint32_t>(entry.size));
        ids.push_back(static_cast<std::int32_t>(i));
        filters.push_back(entry.pe_image ? 1 : 0);
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    const std::vector<std::uint8_t> lookups(count, 1);
    ReadResults results(count);
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), filters.data(), count,
                                    packing.table->get(), batch.buffer.bytes.get(), step.bytes, results.crcs.data(),
                                    results.duplicate_of.data(), results.status.data());
    pause_at(plan.settings.pause, PausePoint::read);
    for (std::size_t k = 0; k < members.size(); ++k) {
        results.changed[k] = !files[k].unchanged(plan.entries[members[k]].metadata);
    }
    take_batch_results(plan, outcomes, tally, members, results, batch);
}

/// A file too large for a batch of its own: fingerprinted and registered (or
/// found a duplicate) here in one streamed read; writing copies it in chunks,
/// checking the CRC-32 taken here. Such a file skips the PE filter.
void pack_streamed(const Plan& plan, Outcomes& outcomes, Tally& tally, const PackingClass& packing,
                   std::size_t index, Batch& batch) {
    const Entry& entry = plan.entries[index];
    ListedFile file;
    PathBatch path;
    HeldParent parent;
    if (!reach_source(plan, tally, parent, entry, file) || !path.add(file.library_name())) {
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    const auto id = static_cast<std::int32_t>(index);
    const bool duplicate =
        check_large_file_dedup(path.pointers()[0], entry.size, id, packing.table->get(), &crc, &first) == 1;
    if (!file.unchanged(entry.metadata)) {
        tally.fail(entry.source, changed_while_read);
        return;
    }
    EntryOutcome& outcome = outcomes.entries[index];
    outcome.crc = crc;
    if (duplicate) {
        outcome.status = FILE_DUPLICATE;
        outcome.first = first;
        place_duplicate(plan, outcomes, tally, index, batch);
        return;
    }
    // A read that failed gives a CRC-32 of 0, which the copy's own then
    // contradicts: it is reported there, with the reason its read gives.
    outcome.status = FILE_STORED;
    outcome.streamed = true;
    batch.packed = entry.size; // an archive would hold it in chunks
    outcome.batch = batch.number;
    batch.streamed.push_back(index);
}

/// The largest of a batch's duplicates of earlier files that are read from
/// DEST into a buffer (the larger ones are streamed).
std::uint64_t largest_earlier_copy(const Plan& plan, const Batch& batch) {
    std::uint64_t largest = 0;
    for (const std::size_t i : batch.earlier_copies) {
        const Entry& entry = plan.entries[i];
        if (entry.size <= plan.settings.own_batch_limit()) {
            largest = std::max(largest, entry.size);
        }
    }
    return largest;
}

} // namespace

namespace {

/// Opens (or reaches, with `parent`) an entry's source for the library.
bool source_for_library(const Plan& plan, Tally& tally, HeldParent* parent, const Entry& entry, ListedFile& file) {
    if (!to_library_path(entry.source)) {
        tally.fail(entry.source, "the name is not valid UTF-8; the library cannot open it");
        return false;
    }
    std::string problem;
    const HeldFolder& root = plan.sources[entry.root];
    switch (parent == nullptr ? file.open(root, entry.relative(), entry.metadata, problem)
                              : file.reach(*parent, root, entry.relative(), entry.metadata, problem)) {
    case ListedOpen::opened: return true;
    case ListedOpen::changed: tally.fail(entry.source, changed_while_read); return false;
    case ListedOpen::failed: tally.fail(entry.source, "cannot be read: " + problem); return false;
    }
    return false;
}

bool reach_source(const Plan& plan, Tally& tally, HeldParent& parent, const Entry& entry, ListedFile& file) {
    return source_for_library(plan, tally, &parent, entry, file);
}

} // namespace

bool open_source(const Plan& plan, Tally& tally, const Entry& entry, ListedFile& file) {
    return source_for_library(plan, tally, nullptr, entry, file);
}

namespace {

/// Packs one class's entries, batch after batch.
void pack_class(const Plan& plan, Outcomes& outcomes, Tally& tally, const PackingClass& packing, BufferPool& buffers,
                const std::function<void(Batch&&)>& packed) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(packing.entries.size());
    for (const std::size_t i : packing.entries) {
        sizes.push_back(plan.entries[i].size);
    }
    // Every source of a batch is held open while the library reads it, on
    // each packing thread at once.
    const std::size_t files =
        std::min(batch_files, std::max<std::size_t>(files_open_at_once() / plan.classes.size(), 1));
    const BatchLimits limits{plan.settings.batch_bytes, files, plan.settings.own_batch_limit()};
    for (const auto& step : plan_steps(sizes, limits)) {
        Batch batch;
        batch.number = tally.batch_count++;
        batch.packing_class = static_cast<std::size_t>(&packing - plan.classes.data());
        if (step.large) {
            pack_streamed(plan, outcomes, tally, packing, packing.entries[step.first], batch);
        } else {
            batch.buffer = buffers.take(step.bytes);
            pack_batch(plan, outcomes, tally, packing, step, batch);
        }
        // Those duplicates are read into the batch's buffer once its own
        // files are written, or into a spare one when it is too small. It is
        // had at once: waiting for it while holding a buffer could wait for
        // another packing thread that waits too.
        if (const std::uint64_t largest = largest_earlier_copy(plan, batch); largest > batch.buffer.capacity) {
            batch.spare = buffers.take_now(largest);
        }
        tally.packed_bytes += batch.packed;
        packed(std::move(batch));
    }
}

} // namespace

bool make_packing_classes(Plan& plan) {
    // Where one name may answer to another (Windows' short names), the order
    // in which names are made matters, so there one class writes them all.
    const std::size_t classes = names_can_fold ? 1 : packing_threads;
    plan.classes.resize(classes);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        plan.classes[plan.entries[i].size % classes].entries.push_back(i);
    }
    for (auto& packing : plan.classes) {
        packing.table = std::make_unique<Table>(packing.entries.size());
        if (packing.table->get() == nullptr) {
            return false;
        }
    }
    return true;
}

void pack(const Plan& plan, Outcomes& outcomes, Tally& tally, BufferPool& buffers,
          const std::function<void(Batch&&)>& packed) {
    // A thread of its own for each class, never the pool's: a class waits in
    // buffers.take for a writer, and the writers for the batches of every class.
    run_each_on_own_thread(plan.classes.size(), [&](std::size_t c) {
        pack_class(plan, outcomes, tally, plan.classes[c], buffers, packed);
    });
}

} // namespace vesk::cli::roundtrip
