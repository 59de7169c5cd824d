// Packing: each class's batches read by several readers at once, PE images
// through the branch filter, then, in the class's order, deduplicated against
// its DedupTable (in_order_dedup.hpp) and handed on to be written.
// A file larger than a batch but within Settings::own_batch_limit is read once,
// in a batch of its own; a larger one is fingerprinted by
// check_large_file_dedup here and copied in chunks by writing.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "batch_plan.hpp"
#include "console.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "os/process.hpp"
#include "path_batch.hpp"
#include "quoting.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/in_order_dedup.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "threads.hpp"

namespace vesk::cli::roundtrip {
namespace {

constexpr std::size_t batch_files = 4096;
// The readers of all classes together (more contend for the process's table
// of open files), where at least reading_processors are usable.
constexpr std::size_t readers_in_all = 2;
constexpr unsigned reading_processors = 4;

/// What batch_read_files said of each file of one call, and whether the file
/// changed while it was read, which voids what was read of it; then which
/// stored files the class's dedup found to be duplicates, their bytes read.
struct ReadResults {
    std::vector<std::uint8_t> status;
    std::vector<std::uint32_t> crcs;
    std::vector<std::int32_t> duplicate_of;
    std::vector<std::uint8_t> changed;
    std::vector<std::uint8_t> read_as_duplicate;

    explicit ReadResults(std::size_t count = 0)
        : status(count), crcs(count), duplicate_of(count), changed(count), read_as_duplicate(count) {}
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
    std::uint64_t unused = 0; // the bytes of duplicates found once read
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
            if (results.read_as_duplicate[k] != 0) {
                offset += entry.size;
                unused += entry.size;
            }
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
    batch.packed -= std::min(unused, batch.packed);
}

/// A batch read, on its way to its class's dedup in the class's order.
struct ReadBatch {
    Batch batch;
    const Step* step = nullptr;
    std::vector<std::size_t> members;
    ReadResults results;
};

/// Reads one batch's files, looked up in `table` as they are read when a class
/// has one reader; with none, so that batches of one class can be read at once.
void read_batch(const Plan& plan, Tally& tally, const PackingClass& packing, DedupTable* table, ReadBatch& read) {
    const Step& step = *read.step;
    std::vector<ListedFile> files;
    files.reserve(step.count);
    PathBatch paths;
    std::vector<std::size_t>& members = read.members;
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
    const std::vector<std::uint8_t> lookups(table != nullptr ? count : 0, 1);
    ReadResults& results = read.results;
    results = ReadResults(count);
    Batch& batch = read.batch;
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), table != nullptr ? lookups.data() : nullptr,
                                    filters.data(), count, table, batch.buffer.bytes.get(), step.bytes, results.crcs.data(),
                                    results.duplicate_of.data(), results.status.data());
    pause_at(plan.settings.pause, PausePoint::read);
    for (std::size_t k = 0; k < members.size(); ++k) {
        results.changed[k] = !files[k].unchanged(plan.entries[members[k]].metadata);
    }
}

/// The class's dedup over a batch read, in the class's order: each stored
/// file that the table finds a duplicate of an earlier one becomes one.
void find_duplicates(const Plan& plan, InOrderDedup& dedup, ReadBatch& read) {
    ReadResults& results = read.results;
    for (std::size_t k = 0; k < read.members.size(); ++k) {
        const std::size_t i = read.members[k];
        const bool stored = results.status[k] == FILE_STORED || results.status[k] == FILE_STORED_FILTERED;
        if (!stored || results.changed[k] != 0 || plan.entries[i].size == 0) {
            continue;
        }
        if (const auto first = dedup.first_copy_of(i, results.crcs[k])) {
            results.status[k] = FILE_DUPLICATE;
            results.duplicate_of[k] = static_cast<std::int32_t>(*first);
            results.read_as_duplicate[k] = 1;
        }
    }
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

/// Packs one class's entries: its batches read by several readers at once,
/// each batch's buffer taken in the class's order before it is read, then
/// deduplicated and handed on in that order by whichever reader finds the next
/// one read. No batch waiting for its turn holds a buffer that an earlier one
/// still needs, and the dedup never waits, so every wait for a buffer ends.
class ClassPacking {
public:
    ClassPacking(const Plan& plan, Outcomes& outcomes, Tally& tally, const PackingClass& packing,
                 BufferPool& buffers, const std::function<void(Batch&&)>& packed, std::size_t readers,
                 std::size_t all_readers)
        : plan_(plan), outcomes_(outcomes), tally_(tally), packing_(packing), buffers_(buffers), packed_(packed),
          looked_up_as_read_(readers == 1), dedup_(plan, packing) {
        std::vector<std::uint64_t> sizes;
        sizes.reserve(packing.entries.size());
        for (const std::size_t i : packing.entries) {
            sizes.push_back(plan.entries[i].size);
        }
        // Every source of a batch is held open while the library reads it, by
        // every reader of every class at once.
        const std::size_t files =
            std::min(batch_files, std::max<std::size_t>(files_open_at_once() / std::max<std::size_t>(all_readers, 1), 1));
        steps_ = plan_steps(sizes, BatchLimits{plan.settings.batch_bytes, files, plan.settings.own_batch_limit()});
        waiting_.resize(steps_.size()); // made now, so that handing a batch in needs no memory
    }

    /// One reader's work: batch after batch until none is left, or until a
    /// batch failed (memory exhausted), which is rethrown by finish().
    void read() {
        for (;;) {
            std::unique_ptr<ReadBatch> read;
            if (failure_.run([&] { read = std::make_unique<ReadBatch>(); })) {
                stop();
                return;
            }
            std::size_t k = 0;
            {
                const std::lock_guard<std::mutex> hold(dispatch_);
                if (stopped_ || next_step_ == steps_.size()) {
                    return;
                }
                k = next_step_;
                read->step = &steps_[k];
                if (!read->step->large && failure_.run([&] { read->batch.buffer = buffers_.take(read->step->bytes); })) {
                    stopped_ = true;
                    return; // this step is not taken: the steps before it all are
                }
                ++next_step_;
                read->batch.number = tally_.batch_count++;
                read->batch.packing_class = static_cast<std::size_t>(&packing_ - plan_.classes.data());
            }
            if (!read->step->large && failure_.run([&] {
                    read_batch(plan_, tally_, packing_, looked_up_as_read_ ? packing_.table->get() : nullptr, *read);
                })) {
                stop();
                read->members.clear(); // handed on empty, for its buffer to be given back
                read->batch.packed = 0;
            }
            hand_in(k, std::move(read));
        }
    }

    void finish() { failure_.rethrow_if_failed(); }

private:
    void stop() {
        const std::lock_guard<std::mutex> hold(dispatch_);
        stopped_ = true;
    }

    /// Puts batch `k` among those read, then hands on, in order, every batch
    /// whose turn has come, unless another reader is doing so already.
    void hand_in(std::size_t k, std::unique_ptr<ReadBatch> read) {
        {
            const std::lock_guard<std::mutex> hold(waiting_lock_);
            waiting_[k] = std::move(read);
        }
        for (;;) {
            std::unique_lock<std::mutex> turn(turn_, std::try_to_lock);
            if (!turn.owns_lock()) {
                return; // the reader that has the turn looks again before it lets it go
            }
            for (;;) {
                std::unique_ptr<ReadBatch> next;
                {
                    const std::lock_guard<std::mutex> hold(waiting_lock_);
                    if (next_in_order_ == waiting_.size() || waiting_[next_in_order_] == nullptr) {
                        break;
                    }
                    next = std::move(waiting_[next_in_order_++]);
                }
                if (failure_.run([&] { hand_on(*next); })) {
                    stop();
                    buffers_.give_back(std::move(next->batch.buffer));
                    buffers_.give_back(std::move(next->batch.spare));
                }
            }
            turn.unlock();
            const std::lock_guard<std::mutex> hold(waiting_lock_);
            if (next_in_order_ == waiting_.size() || waiting_[next_in_order_] == nullptr) {
                return;
            }
        }
    }

    /// Deduplicates one batch against the earlier ones and hands it on.
    void hand_on(ReadBatch& read) {
        Batch& batch = read.batch;
        if (read.step->large) {
            pack_streamed(plan_, outcomes_, tally_, packing_, packing_.entries[read.step->first], batch);
        } else {
            if (!looked_up_as_read_) {
                find_duplicates(plan_, dedup_, read);
            }
            take_batch_results(plan_, outcomes_, tally_, read.members, read.results, batch);
        }
        // Those duplicates are read into the batch's buffer once its own
        // files are written, or into a spare one when it is too small. It is
        // had at once: waiting for it while holding a buffer could wait for
        // another packing thread that waits too.
        if (const std::uint64_t largest = largest_earlier_copy(plan_, batch); largest > batch.buffer.capacity) {
            batch.spare = buffers_.take_now(largest);
        }
        tally_.packed_bytes += batch.packed;
        packed_(std::move(batch));
    }

    const Plan& plan_;
    Outcomes& outcomes_;
    Tally& tally_;
    const PackingClass& packing_;
    BufferPool& buffers_;
    const std::function<void(Batch&&)>& packed_;
    // A class of one reader reads its batches in order, each batch handed on
    // before the next is read: its files are looked up as they are read, and
    // none is read twice.
    const bool looked_up_as_read_;
    std::vector<Step> steps_;
    FirstFailure failure_;
    std::mutex dispatch_; // held while a batch's buffer is waited for, so that they are taken in order
    std::size_t next_step_ = 0;
    bool stopped_ = false;
    std::mutex waiting_lock_;
    std::vector<std::unique_ptr<ReadBatch>> waiting_; // by step: read, before their turn
    std::size_t next_in_order_ = 0;
    std::mutex turn_; // had by the reader that hands batches on; the table is used by it alone
    InOrderDedup dedup_;
};

/// How many readers each class has: the readers of the run shared by the
/// classes by their files (rounded), each class at least one. Where few
/// processors are usable, one in all: reading a class's batches at once
/// costs processor time (the dedup afterwards, the contended table of open
/// files) that only pays where it is spare.
std::vector<std::size_t> readers_of_classes(const Plan& plan) {
    const unsigned usable = processors_usable();
    std::size_t total = (usable == 0 ? worker_count() : usable) >= reading_processors ? readers_in_all : 1;
    if (plan.settings.readers != 0) {
        total = plan.settings.readers; // a test's choice, whatever the processors
    }
    std::vector<std::size_t> shares;
    for (const auto& packing : plan.classes) {
        const std::size_t files = plan.entries.size();
        const std::size_t share = files == 0 ? 0 : (2 * total * packing.entries.size() + files) / (2 * files);
        shares.push_back(std::max<std::size_t>(share, 1));
    }
    return shares;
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
    const std::vector<std::size_t> readers = readers_of_classes(plan);
    std::vector<std::unique_ptr<ClassPacking>> classes;
    std::vector<std::size_t> class_of_reader;
    for (std::size_t c = 0; c < plan.classes.size(); ++c) {
        class_of_reader.insert(class_of_reader.end(), readers[c], c);
    }
    for (std::size_t c = 0; c < plan.classes.size(); ++c) {
        classes.push_back(std::make_unique<ClassPacking>(plan, outcomes, tally, plan.classes[c], buffers, packed,
                                                         readers[c], class_of_reader.size()));
    }
    // Threads of their own, never the pool's: a reader waits in buffers.take
    // for a writer, and the writers for the batches of every class. A reader
    // whose thread is refused runs after the others, taking what they left.
    run_each_on_own_thread(class_of_reader.size(), [&](std::size_t r) { classes[class_of_reader[r]]->read(); });
    for (auto& packing : classes) {
        packing->finish();
    }
}

} // namespace vesk::cli::roundtrip
