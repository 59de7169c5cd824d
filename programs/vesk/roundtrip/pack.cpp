// Packing: every entry offered to the run's one DedupTable, PE images through
// the branch filter, the batches held in memory as an archive holds them.
#include <algorithm>
#include <string>

#include "batch_plan.hpp"
#include "console.hpp"
#include "os/listed_file.hpp"
#include "os/native_names.hpp"
#include "path_batch.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

constexpr std::uint64_t batch_bytes = 64u << 20;
constexpr std::size_t batch_files = 4096;
constexpr std::uint64_t largest_batch_file = 0xFFFFFFFFu;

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

/// Opens an entry's source for the library: the file listed, or a reported
/// failure and nothing.
bool open_source(Run& run, const Entry& entry, ListedFile& file) {
    if (!to_library_path(entry.source)) {
        run.fail(entry.source, "the name is not valid UTF-8; the library cannot open it");
        return false;
    }
    std::string problem;
    switch (file.open(run.sources[entry.root], entry.relative(), entry.metadata, problem)) {
    case ListedOpen::opened: return true;
    case ListedOpen::changed: run.fail(entry.source, changed_while_read); return false;
    case ListedOpen::failed: run.fail(entry.source, "cannot be read: " + problem); return false;
    }
    return false;
}

/// Records in each entry of `members` what packing made of it, and keeps the
/// batch that holds the stored ones' bytes.
void take_batch_results(Run& run, const std::vector<std::size_t>& members, const ReadResults& results,
                        Batch&& batch) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        Entry& entry = run.entries[members[k]];
        entry.status = results.status[k];
        entry.crc = results.crcs[k];
        if (entry.status == FILE_NOT_READ) {
            run.fail(entry.source, "cannot be read whole (missing, unreadable, or shorter than when listed)");
            continue;
        }
        if (entry.status == FILE_DUPLICATE) {
            entry.first = results.duplicate_of[k];
        } else {
            entry.batch = run.batches.size();
            entry.offset = offset;
            offset += entry.size;
        }
        if (results.changed[k] != 0) {
            entry.status = FILE_NOT_READ;
            run.fail(entry.source, changed_while_read);
        } else if (entry.status != FILE_DUPLICATE) {
            batch.stored.push_back(members[k]);
        }
    }
    if (offset != batch.packed) {
        run.fail("batch_read_files packed " + std::to_string(batch.packed) + " bytes, but its statuses"
                 " account for " + std::to_string(offset));
    }
    run.batches.push_back(std::move(batch));
}

void pack_batch(Run& run, const Step& step) {
    std::vector<ListedFile> files;
    files.reserve(step.count);
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    for (std::size_t i = step.first; i < step.first + step.count; ++i) {
        const Entry& entry = run.entries[i];
        if (!open_source(run, entry, files.emplace_back()) || !paths.add(files.back().library_name())) {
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
    Batch batch;
    batch.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint64_t>(step.bytes, 1));
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), filters.data(), count,
                                    run.table->get(), batch.bytes.get(), step.bytes, results.crcs.data(),
                                    results.duplicate_of.data(), results.status.data());
    for (std::size_t k = 0; k < members.size(); ++k) {
        results.changed[k] = !files[k].unchanged(run.entries[members[k]].metadata);
    }
    take_batch_results(run, members, results, std::move(batch));
}

void pack_large(Run& run, std::size_t index) {
    Entry& entry = run.entries[index];
    if (entry.size > largest_batch_file) {
        run.fail(entry.source, "larger than a batch file may be (4 GiB - 1 bytes)");
        return;
    }
    ListedFile file;
    PathBatch path;
    if (!open_source(run, entry, file) || !path.add(file.library_name())) {
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    const auto id = static_cast<std::int32_t>(index);
    if (check_large_file_dedup(path.pointers()[0], entry.size, id, run.table->get(), &crc, &first) == 1) {
        if (!file.unchanged(entry.metadata)) {
            run.fail(entry.source, changed_while_read);
            return;
        }
        entry.status = FILE_DUPLICATE;
        entry.crc = crc;
        entry.first = first;
        return;
    }
    // New contents, now registered: read the file in a batch of its own, with
    // no lookup, which would find the file itself.
    const auto size = static_cast<std::uint32_t>(entry.size);
    const std::uint8_t filter = entry.pe_image ? 1 : 0;
    ReadResults results(1);
    Batch batch;
    batch.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    batch.packed = batch_read_files(path.pointers(), &size, &id, nullptr, &filter, 1, nullptr, batch.bytes.get(), size,
                                    results.crcs.data(), results.duplicate_of.data(), results.status.data());
    if (results.status[0] != FILE_NOT_READ && results.crcs[0] != crc) {
        run.fail(entry.source, "changed while it was being packed");
        return;
    }
    results.changed[0] = !file.unchanged(entry.metadata);
    take_batch_results(run, {index}, results, std::move(batch));
}

/// Hands each duplicate to the batch of its first copy, whose bytes it is
/// written from.
void attach_duplicates(Run& run) {
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
        const Entry& entry = run.entries[i];
        if (entry.status != FILE_DUPLICATE) {
            continue;
        }
        const Entry& first = run.entries[static_cast<std::size_t>(entry.first)];
        if (first.status == FILE_STORED || first.status == FILE_STORED_FILTERED) {
            run.batches[first.batch].copies.push_back(i);
        } else {
            run.fail(entry.source, "not written: its first copy " + shell_quoted(first.source) + " could not be packed");
        }
    }
}

} // namespace

void pack(Run& run) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(run.entries.size());
    for (const auto& entry : run.entries) {
        sizes.push_back(entry.size);
    }
    Progress progress("pack", run.entries.size(), run.total_bytes);
    const Stopwatch clock;
    // Every source of a batch is held open while the library reads it.
    const BatchLimits limits{batch_bytes, std::min(batch_files, files_open_at_once()), batch_bytes};
    for (const auto& step : plan_steps(sizes, limits)) {
        if (step.large) {
            pack_large(run, step.first);
        } else {
            pack_batch(run, step);
        }
        progress.advance(step.count, step.bytes);
    }
    run.seconds.pack = clock.seconds();
    progress.finish();
    attach_duplicates(run);
}

} // namespace vesk::cli::roundtrip
