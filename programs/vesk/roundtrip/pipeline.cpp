// The pipeline: while batch k+1 is packed, batch k is written and batch k-1
// compared, each stage on threads of its own (packing a few readers for each
// packing class, writing a thread for each, the compare stage a thread that
// spreads each batch over the pool's). Packing takes each batch's buffer from one BufferPool and
// writing gives it back, so the memory held stays within its budget however
// large the tree (take_now, for the duplicates of earlier batches, may pass
// it by a buffer). Each packing class has a duplicate table of its own, which
// has no lock, used by one of its readers at a time.
#include <algorithm>
#include <memory>
#include <string>

#include "console.hpp"
#include "roundtrip/buffer_pool.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/stage.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// What the compare stage gets of a batch once it is written.
struct Written {
    std::vector<std::size_t> entries;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

std::uint64_t bytes_in(const Plan& plan, const Batch& batch) {
    std::uint64_t bytes = 0;
    for (const auto* list : {&batch.stored, &batch.copies, &batch.earlier_copies, &batch.streamed}) {
        for (const std::size_t i : *list) {
            bytes += plan.entries[i].size;
        }
    }
    return bytes;
}

} // namespace

void copy_files(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    make_folders(plan, outcomes, tally);
    // Duplicates of files of batches gone are copied from DEST, opened from
    // its held folder down as the sources are.
    const HeldFolder& destination = plan.destination_held;
    BufferPool buffers(plan.settings.budget(), plan.settings.batch_bytes);
    Progress progress("copy", plan.entries.size(), plan.total_bytes);
    Stage<Written> compare([&](Written& written) {
        pause_at(plan.settings.pause, PausePoint::compare);
        const Stopwatch clock;
        compare_contents(plan, outcomes, tally, written.entries);
        tally.seconds.compare += clock.seconds();
        progress.advance(written.files, written.bytes);
    });
    // A writer for each packing class: a duplicate's first copy is of its
    // class, so it is written before it in that class's order.
    std::vector<double> write_seconds(plan.classes.size(), 0.0);
    std::vector<std::unique_ptr<Stage<Batch>>> writers;
    for (std::size_t c = 0; c < plan.classes.size(); ++c) {
        writers.push_back(std::make_unique<Stage<Batch>>([&, c](Batch& batch) {
            const Stopwatch clock;
            // Given back however writing ends: packing may be waiting for them.
            struct GiveBack {
                BufferPool& buffers;
                Batch& batch;
                ~GiveBack() {
                    buffers.give_back(std::move(batch.buffer));
                    buffers.give_back(std::move(batch.spare));
                }
            } give_back{buffers, batch};
            Written written;
            written.files =
                batch.stored.size() + batch.copies.size() + batch.earlier_copies.size() + batch.streamed.size();
            written.bytes = bytes_in(plan, batch);
            write_batch(plan, outcomes, tally, batch, destination);
            written.entries = std::move(batch.written);
            write_seconds[c] += clock.seconds();
            compare.give(std::move(written));
        }));
    }
    const Stopwatch clock;
    pack(plan, outcomes, tally, buffers, [&](Batch&& batch) { writers[batch.packing_class]->give(std::move(batch)); });
    tally.seconds.pack = clock.seconds();
    for (auto& writer : writers) {
        writer->finish();
    }
    compare.finish();
    for (const double seconds : write_seconds) {
        tally.seconds.write = std::max(tally.seconds.write, seconds); // they overlap: the longest
    }
    progress.finish();
}

} // namespace vesk::cli::roundtrip
