// Duplicates whose first copy lies in an earlier batch, whose bytes are gone:
// each is written from DEST's copy of that first file. The copy is opened
// from DEST down without following a link and must still be the file as it
// stood right after it was written (device, inode, size and times); its bytes
// are read into the batch's buffer and written through batch_write_files,
// which checks them against the CRC-32 recorded when the first file was
// packed. A copy too large for the buffer is streamed under the same checks.
#include <algorithm>
#include <string>

#include "file_io.hpp"
#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/writing.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// DEST's copy of `first`, opened as a listed source is; false when it is not
/// the copy written (reported as a failure of `entry`).
bool open_first_copy(const Plan& plan, Tally& tally, const Entry& entry, const Entry& first,
                     const EntryOutcome& first_outcome, const HeldFolder& destination, ListedFile& file) {
    if (!first_outcome.written) {
        tally.fail(entry.target, "not written: its first copy " + shell_quoted(first.target) + " was not written");
        return false;
    }
    pause_at(plan.settings.pause, PausePoint::copy_from_dest);
    // Below DEST as spelt, with or without its own trailing separator.
    std::size_t below = plan.destination.size();
    while (below < first.target.size() && is_separator(first.target[below])) {
        ++below;
    }
    const NativePath relative = first.target.substr(below);
    std::string problem;
    switch (file.open(destination, relative, first_outcome.written_as, problem)) {
    case ListedOpen::opened: return true;
    case ListedOpen::changed:
        tally.fail(entry.target, "not written: " + shell_quoted(first.target) +
                                   ", the copy it is written from, is no longer the file written");
        return false;
    case ListedOpen::failed:
        tally.fail(entry.target, "not written: " + shell_quoted(first.target) +
                                   ", the copy it is written from, cannot be read: " + problem);
        return false;
    }
    return false;
}

/// Reads the whole open file into `into`; reported when it is not `size` bytes.
bool read_whole(Tally& tally, const Entry& entry, const Entry& first, const ListedFile& file, std::uint8_t* into) {
    InputFile input(file.stream());
    std::uint64_t got = 0;
    while (input.is_open() && got < entry.size) {
        const std::size_t n = input.read(into + got, static_cast<std::size_t>(entry.size - got));
        if (n == 0) {
            break;
        }
        got += n;
    }
    if (got == entry.size && !input.failed()) {
        return true;
    }
    tally.fail(entry.target, "not written: " + shell_quoted(first.target) + ", the copy it is written from, " +
                               (input.failed() ? "cannot be read: " + input.error() : std::string("is shorter")));
    return false;
}

} // namespace

void write_earlier_copies(const Plan& plan, Outcomes& outcomes, Tally& tally, Batch& batch,
                          const HeldFolder& destination) {
    if (batch.earlier_copies.empty()) {
        return;
    }
    // The batch's own buffer, once its files are written, or the spare one
    // packing took when that is too small for some of them.
    Buffer& buffer = batch.spare.bytes != nullptr ? batch.spare : batch.buffer;
    std::vector<Slice> slices;
    std::uint64_t used = 0;
    auto flush = [&] {
        write_files(plan, outcomes, tally, buffer.bytes.get(), slices);
        slices.clear();
        used = 0;
    };
    for (const std::size_t i : batch.earlier_copies) {
        const Entry& entry = plan.entries[i];
        const auto first_index = static_cast<std::size_t>(outcomes.entries[i].first);
        const Entry& first = plan.entries[first_index];
        const EntryOutcome& first_outcome = outcomes.entries[first_index];
        if (entry.size > buffer.capacity) {
            ListedFile file;
            if (open_first_copy(plan, tally, entry, first, first_outcome, destination,
                file) && may_write_alone(outcomes, tally, entry.target)) {
                copy_in_parts(plan, outcomes, tally, i, file, first.target,
                              [&] { return file.unchanged(first_outcome.written_as); });
            }
            continue;
        }
        if (used + entry.size > buffer.capacity) {
            flush();
        }
        ListedFile file;
        if (!open_first_copy(plan, tally, entry, first, first_outcome, destination, file) ||
            !read_whole(tally, entry, first, file, buffer.bytes.get() + used)) {
            continue;
        }
        slices.push_back({i, used, false});
        used += entry.size;
    }
    flush();
}

} // namespace vesk::cli::roundtrip
