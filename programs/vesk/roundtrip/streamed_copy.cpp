// Files too large for a batch of its own are copied in chunks: read from the
// source opened as packing opened it, written under a temporary name in the
// target's folder, and given their final name only once the CRC-32 of every
// byte read is the one check_large_file_dedup took and the source is still
// the file listed. Memory stays at one chunk; the file is read twice. A
// source with holes is copied by its data runs alone: its holes are left
// unwritten in the copy (the CRC-32 takes them as the zeros they read as).
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "file_io.hpp"
#include "os/attributes.hpp"
#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/writing.hpp"
#include "vesk_native.h"

namespace vesk::cli::roundtrip {

bool copy_in_chunks(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, InputFile& input,
                    const NativePath& input_name, const std::function<bool()>& unchanged,
                    const std::vector<DataRun>* runs) {
    const Entry& entry = plan.entries[index];
    if (!input.is_open()) {
        tally.fail(entry.target, "not written: " + shell_quoted(input_name) + ": " + input.error());
        return false;
    }
    StagedFile staged;
    std::string problem;
    if (!staged.create(plan.reached(entry.target), problem)) {
        tally.fail(entry.target, "cannot be created: " + problem);
        return false;
    }
    pause_at(plan.settings.pause, PausePoint::staged);
    const std::size_t chunk = plan.settings.chunk_bytes();
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    std::uint64_t copied = 0;
    std::uint32_t crc = 0;
    // Copies the bytes up to `end`; false at the input's end or a failure.
    const auto copy_up_to = [&](std::uint64_t end) {
        while (copied < end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - copied));
            const std::size_t got = input.read(buffer.get(), want);
            if (got == 0) {
                return false;
            }
            crc = fast_crc32(buffer.get(), got, crc);
            if (!staged.write(buffer.get(), got, problem)) {
                return false;
            }
            copied += got;
        }
        return true;
    };
    // Leaves a hole up to `end`, read on from there.
    const auto leave_hole_up_to = [&](std::uint64_t end) {
        if (end <= copied) {
            return true;
        }
        std::fill_n(buffer.get(), chunk, std::uint8_t{0});
        for (std::uint64_t zeros = end - copied; zeros > 0;) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, zeros));
            crc = fast_crc32(buffer.get(), part, crc);
            zeros -= part;
        }
        if (!staged.skip(end - copied, problem) || !input.seek(end)) {
            return false;
        }
        copied = end;
        return true;
    };
    bool going = true;
    if (runs != nullptr) {
        for (const DataRun& run : *runs) {
            going = going && leave_hole_up_to(std::min(run.offset, entry.size)) &&
                    copy_up_to(std::min(run.offset + run.length, entry.size));
        }
        going = going && leave_hole_up_to(entry.size);
    } else {
        going = copy_up_to(entry.size);
    }
    if (!going && !problem.empty()) {
        tally.fail(entry.target, "could not be written whole: " + problem);
        return false;
    }
    if (input.failed() || copied != entry.size) {
        tally.fail(entry.target, "not written: " + shell_quoted(input_name) +
                                   (input.failed() ? ": " + input.error() : std::string(" is shorter than listed")));
        return false;
    }
    if (crc != outcomes.entries[index].crc) {
        tally.fail(entry.target, "not written: the bytes read from " + shell_quoted(input_name) +
                                   " do not match the CRC-32 taken when it was packed");
        return false;
    }
    if (!unchanged()) {
        tally.fail(input_name, "changed while it was read; not written");
        return false;
    }
    if (!staged.commit(problem)) {
        tally.fail(entry.target, "could not be written whole: " + problem);
        return false;
    }
    note_written(plan, outcomes, tally, index);
    return true;
}

void copy_streamed_source(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index) {
    const Entry& entry = plan.entries[index];
    ListedFile file;
    if (!may_write_alone(outcomes, tally, entry.target) || !open_source(plan, tally, entry, file)) {
        return;
    }
    pause_at(plan.settings.pause, PausePoint::streamed_copy);
    std::vector<DataRun> runs;
    const bool holes = entry.metadata.sparse && find_holes(tally, entry, file.library_name(), runs);
    InputFile input(file.stream());
    if (copy_in_chunks(plan, outcomes, tally, index, input, entry.source,
                       [&] { return file.unchanged(entry.metadata); }, holes ? &runs : nullptr) &&
        holes) {
        count_sparse_copy(tally, outcomes.entries[index].written_as);
    }
}

} // namespace vesk::cli::roundtrip
