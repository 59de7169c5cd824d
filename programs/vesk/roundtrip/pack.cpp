// Packing: every entry offered to the run's one DedupTable, PE images through
// the branch filter, each batch handed on to be written as soon as it is packed.
// A file larger than a batch but within Settings::own_batch_limit is read once,
// in a batch of its own that also looks it up; a larger one is fingerprinted by
// check_large_file_dedup here and copied in chunks by writing.
#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <string>

#include "batch_plan.hpp"
#include "console.hpp"
#include "os/folder_names.hpp"
#include "os/listed_file.hpp"
#include "os/native_names.hpp"
#include "os/pause_point.hpp"
#include "path_batch.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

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

/// Where a duplicate is written from: its first copy's bytes in this batch, or
/// DEST's copy of an earlier batch's file; reported when there is none.
void place_duplicate(Run& run, std::size_t index, Batch& batch) {
    const Entry& entry = run.entries[index];
    const Entry& first = run.entries[static_cast<std::size_t>(entry.first)];
    if (first.status != FILE_STORED && first.status != FILE_STORED_FILTERED) {
        run.fail(entry.source, "not written: its first copy " + shell_quoted(first.source) + " could not be packed");
    } else if (!first.streamed && first.batch == batch.number) {
        batch.copies.push_back(index);
    } else {
        batch.earlier_copies.push_back(index);
    }
}

/// Records in each entry of `members` what packing made of it, and in
/// `batch` which are stored and which are duplicates.
void take_batch_results(Run& run, const std::vector<std::size_t>& members, const ReadResults& results,
                        Batch& batch) {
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
            entry.batch = batch.number;
            entry.offset = offset;
            offset += entry.size;
        }
        if (results.changed[k] != 0) {
            entry.status = FILE_NOT_READ;
            run.fail(entry.source, changed_while_read);
        } else if (entry.status == FILE_DUPLICATE) {
            place_duplicate(run, members[k], batch);
        } else {
            batch.stored.push_back(members[k]);
        }
    }
    if (offset != batch.packed) {
        run.fail("batch_read_files packed " + std::to_string(batch.packed) + " bytes, but its statuses"
                 " account for " + std::to_string(offset));
    }
}

void pack_batch(Run& run, const PackingClass& packing, const Step& step, Batch& batch) {
    std::vector<ListedFile> files;
    files.reserve(step.count);
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    for (std::size_t k = step.first; k < step.first + step.count; ++k) {
        const std::size_t i = packing.entries[k];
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
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), filters.data(), count,
                                    packing.table->get(), batch.buffer.bytes.get(), step.bytes, results.crcs.data(),
                                    results.duplicate_of.data(), results.status.data());
    pause_point("read");
    for (std::size_t k = 0; k < members.size(); ++k) {
        results.changed[k] = !files[k].unchanged(run.entries[members[k]].metadata);
    }
    take_batch_results(run, members, results, batch);
}

/// A file too large for a batch of its own: fingerprinted and registered (or
/// found a duplicate) here in one streamed read; writing copies it in chunks,
/// checking the CRC-32 taken here. Such a file skips the PE filter.
void pack_streamed(Run& run, const PackingClass& packing, std::size_t index, Batch& batch) {
    Entry& entry = run.entries[index];
    ListedFile file;
    PathBatch path;
    if (!open_source(run, entry, file) || !path.add(file.library_name())) {
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    const auto id = static_cast<std::int32_t>(index);
    const bool duplicate =
        check_large_file_dedup(path.pointers()[0], entry.size, id, packing.table->get(), &crc, &first) == 1;
    if (!file.unchanged(entry.metadata)) {
        run.fail(entry.source, changed_while_read);
        return;
    }
    entry.crc = crc;
    if (duplicate) {
        entry.status = FILE_DUPLICATE;
        entry.first = first;
        place_duplicate(run, index, batch);
        return;
    }
    // A read that failed gives a CRC-32 of 0, which the copy's own then
    // contradicts: it is reported there, with the reason its read gives.
    entry.status = FILE_STORED;
    entry.streamed = true;
    batch.packed = entry.size; // an archive would hold it in chunks
    entry.batch = batch.number;
    batch.streamed.push_back(index);
}

/// The largest of a batch's duplicates of earlier files that are read from
/// DEST into a buffer (the larger ones are streamed).
std::uint64_t largest_earlier_copy(const Run& run, const Batch& batch) {
    std::uint64_t largest = 0;
    for (const std::size_t i : batch.earlier_copies) {
        const Entry& entry = run.entries[i];
        if (entry.size <= run.settings.own_batch_limit()) {
            largest = std::max(largest, entry.size);
        }
    }
    return largest;
}

} // namespace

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

namespace {

/// Packs one class's entries, batch after batch.
void pack_class(Run& run, const PackingClass& packing, BufferPool& buffers,
                const std::function<void(Batch&&)>& packed) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(packing.entries.size());
    for (const std::size_t i : packing.entries) {
        sizes.push_back(run.entries[i].size);
    }
    // Every source of a batch is held open while the library reads it, on
    // each packing thread at once.
    const std::size_t files = std::min(batch_files, std::max<std::size_t>(files_open_at_once() / run.classes.size(), 1));
    const BatchLimits limits{run.settings.batch_bytes, files, run.settings.own_batch_limit()};
    for (const auto& step : plan_steps(sizes, limits)) {
        Batch batch;
        batch.number = run.batch_count++;
        batch.packing_class = static_cast<std::size_t>(&packing - run.classes.data());
        if (step.large) {
            pack_streamed(run, packing, packing.entries[step.first], batch);
        } else {
            batch.buffer = buffers.take(step.bytes);
            pack_batch(run, packing, step, batch);
        }
        // Those duplicates are read into the batch's buffer once its own
        // files are written, or into a spare one when it is too small. It is
        // had at once: waiting for it while holding a buffer could wait for
        // another packing thread that waits too.
        if (const std::uint64_t largest = largest_earlier_copy(run, batch); largest > batch.buffer.capacity) {
            batch.spare = buffers.take_now(largest);
        }
        run.packed_bytes += batch.packed;
        packed(std::move(batch));
    }
}

} // namespace

bool make_packing_classes(Run& run) {
    // Where one name may answer to another (Windows' short names), the order
    // in which names are made matters, so there one class writes them all.
    const std::size_t classes = names_can_fold ? 1 : packing_threads;
    run.classes.resize(classes);
    for (std::size_t i = 0; i < run.entries.size(); ++i) {
        run.classes[run.entries[i].size % classes].entries.push_back(i);
    }
    for (auto& packing : run.classes) {
        packing.table = std::make_unique<Table>(packing.entries.size());
        if (packing.table->get() == nullptr) {
            return false;
        }
    }
    return true;
}

void pack(Run& run, BufferPool& buffers, const std::function<void(Batch&&)>& packed) {
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failures(run.classes.size());
    auto pack_one = [&](std::size_t c) {
        try {
            pack_class(run, run.classes[c], buffers, packed);
        } catch (...) {
            failures[c] = std::current_exception();
        }
    };
    std::size_t started = 1;
    for (; started < run.classes.size(); ++started) {
        try {
            threads.emplace_back(pack_one, started);
        } catch (const std::system_error&) {
            break; // the rest on this thread, after its own
        }
    }
    pack_one(0);
    for (std::size_t c = started; c < run.classes.size(); ++c) {
        pack_one(c);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

} // namespace vesk::cli::roundtrip
