// Packing: every entry offered to the run's one DedupTable, PE images through
// the branch filter, the batches held in memory as an archive holds them.
#include <algorithm>
#include <string>

#include "batch_plan.hpp"
#include "console.hpp"
#include "path_batch.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

constexpr BatchLimits limits{64u << 20, 4096, 64u << 20};
constexpr std::uint64_t largest_batch_file = 0xFFFFFFFFu;

/// What batch_read_files said of each file of one call.
struct ReadResults {
    std::vector<std::uint8_t> status;
    std::vector<std::uint32_t> crcs;
    std::vector<std::int32_t> duplicate_of;

    explicit ReadResults(std::size_t count) : status(count), crcs(count), duplicate_of(count) {}
};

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
        } else if (entry.status == FILE_DUPLICATE) {
            entry.first = results.duplicate_of[k];
        } else {
            entry.batch = run.batches.size();
            entry.offset = offset;
            offset += entry.size;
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
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    for (std::size_t i = step.first; i < step.first + step.count; ++i) {
        const Entry& entry = run.entries[i];
        if (!paths.add(entry.source)) {
            run.fail(entry.source, "the name is not valid UTF-8; the library cannot open it");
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
    take_batch_results(run, members, results, std::move(batch));
}

void pack_large(Run& run, std::size_t index) {
    Entry& entry = run.entries[index];
    if (entry.size > largest_batch_file) {
        run.fail(entry.source, "larger than a batch file may be (4 GiB - 1 bytes)");
        return;
    }
    PathBatch path;
    if (!path.add(entry.source)) {
        run.fail(entry.source, "the name is not valid UTF-8; the library cannot open it");
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    const auto id = static_cast<std::int32_t>(index);
    if (check_large_file_dedup(path.pointers()[0], entry.size, id, run.table->get(), &crc, &first) == 1) {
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
