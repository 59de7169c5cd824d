// The pipeline: while batch k+1 is packed, batch k is written and batch k-1
// compared, each stage on threads of its own (packing and writing a thread for
// each packing class, comparing on the pool's). Packing takes each batch's
// buffer from one pool and writing gives it back, so the memory held stays
// within the pool's budget however large the tree. Packing keeps to one thread: the
// duplicate table has no lock.
#include <algorithm>
#include <memory>
#include <string>

#include "console.hpp"
#include "os/pause_point.hpp"
#include "roundtrip/buffer_pool.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/stage.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// What the compare stage gets of a batch once it is written.
struct Written {
    std::vector<std::size_t> entries;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

std::uint64_t bytes_in(const Run& run, const Batch& batch) {
    std::uint64_t bytes = 0;
    for (const auto* list : {&batch.stored, &batch.copies, &batch.earlier_copies, &batch.streamed}) {
        for (const std::size_t i : *list) {
            bytes += run.entries[i].size;
        }
    }
    return bytes;
}

} // namespace

void copy_files(Run& run) {
    make_folders(run);
    // Duplicates of files of batches gone are copied from DEST, opened from
    // its top down as the sources are.
    SourceRoot destination;
    std::string problem;
    if (!destination.open(run.destination, problem)) {
        run.fail(run.destination, "cannot open the folder: " + problem);
        return;
    }
    BufferPool buffers(run.settings.budget(), run.settings.batch_bytes);
    Progress progress("copy", run.entries.size(), run.total_bytes);
    Stage<Written> compare([&](Written& written) {
        pause_point("compare");
        const Stopwatch clock;
        compare_contents(run, written.entries);
        run.seconds.compare += clock.seconds();
        progress.advance(written.files, written.bytes);
    });
    // A writer for each packing class: a duplicate's first copy is of its
    // class, so it is written before it in that class's order.
    std::vector<double> write_seconds(run.classes.size(), 0.0);
    std::vector<std::unique_ptr<Stage<Batch>>> writers;
    for (std::size_t c = 0; c < run.classes.size(); ++c) {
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
            written.bytes = bytes_in(run, batch);
            write_batch(run, batch, destination);
            written.entries = std::move(batch.written);
            write_seconds[c] += clock.seconds();
            compare.give(std::move(written));
        }));
    }
    const Stopwatch clock;
    pack(run, buffers, [&](Batch&& batch) { writers[batch.packing_class]->give(std::move(batch)); });
    run.seconds.pack = clock.seconds();
    for (auto& writer : writers) {
        writer->finish();
    }
    compare.finish();
    for (const double seconds : write_seconds) {
        run.seconds.write = std::max(run.seconds.write, seconds); // they overlap: the longest
    }
    progress.finish();
}

} // namespace vesk::cli::roundtrip
