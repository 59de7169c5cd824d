// Files too large for a batch of its own are copied from the source opened as
// packing opened it, written under a temporary name in the target's folder,
// and given their final name only once the CRC-32 of every byte read is the
// one check_large_file_dedup took and the source is still the file listed.
// The file is read twice. A file without holes is copied in parts on the
// pool's threads, each reading and writing at its own offsets a chunk at a
// time, its parts' CRC-32s joined in order into the file's: memory stays at a
// chunk per thread. A source with holes is copied by its data runs alone, in
// one pass: its holes are left unwritten in the copy (the CRC-32 takes them as
// the zeros they read as).
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "crc32_combine.hpp"
#include "file_io.hpp"
#include "os/attributes.hpp"
#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/writing.hpp"
#include "threads.hpp"
#include "vesk_native.h"

namespace vesk::cli::roundtrip {
namespace {

/// Gives the staged copy of entry `index` its name when every byte listed was
/// read (`read_error` empty, `copied` its size), their CRC-32 is the one
/// packing took and the input is unchanged; reports the first that fails.
bool commit_if_checked(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, StagedFile& staged,
                       const NativePath& input_name, const std::string& read_error, std::uint64_t copied,
                       std::uint32_t crc, const std::function<bool()>& unchanged) {
    const Entry& entry = plan.entries[index];
    if (!read_error.empty() || copied != entry.size) {
        tally.fail(entry.target, "not written: " + shell_quoted(input_name) +
                                   (!read_error.empty() ? ": " + read_error : std::string(" is shorter than listed")));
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
    std::string problem;
    if (!staged.commit(problem)) {
        tally.fail(entry.target, "could not be written whole: " + problem);
        return false;
    }
    note_written(plan, outcomes, tally, index);
    return true;
}

/// Creates the staged file for `entry`'s target; reported when it cannot be.
bool stage(const Plan& plan, Tally& tally, const Entry& entry, StagedFile& staged) {
    std::string problem;
    if (!staged.create(plan.reached(entry.target), problem)) {
        tally.fail(entry.target, "cannot be created: " + problem);
        return false;
    }
    pause_at(plan.settings.pause, PausePoint::staged);
    return true;
}

} // namespace

bool copy_in_chunks(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, InputFile& input,
                    const NativePath& input_name, const std::function<bool()>& unchanged,
                    const std::vector<DataRun>* runs) {
    const Entry& entry = plan.entries[index];
    if (!input.is_open()) {
        tally.fail(entry.target, "not written: " + shell_quoted(input_name) + ": " + input.error());
        return false;
    }
    StagedFile staged;
    if (!stage(plan, tally, entry, staged)) {
        return false;
    }
    std::string problem;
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
    return commit_if_checked(plan, outcomes, tally, index, staged, input_name,
                             input.failed() ? input.error() : std::string(), copied, crc, unchanged);
}

bool copy_in_parts(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, const ListedFile& input,
                   const NativePath& input_name, const std::function<bool()>& unchanged) {
    const Entry& entry = plan.entries[index];
    StagedFile staged;
    if (!stage(plan, tally, entry, staged)) {
        return false;
    }
    const std::size_t chunk = plan.settings.chunk_bytes();
    // The system writes one file from one caller at a time (Linux holds the
    // file's lock through each write); here the others wait asleep, where in
    // the kernel they spin, and their reads and CRC-32s go on meanwhile.
    std::mutex write_lock;
    const unsigned threads = worker_count();
    // A few parts for each thread, so that one held up by the machine holds
    // the others up little; a part is whole chunks.
    const std::uint64_t chunks = (entry.size + chunk - 1) / chunk;
    const std::uint64_t part = std::max<std::uint64_t>(chunks / (4u * threads), 1) * chunk;
    const auto parts = static_cast<std::size_t>((entry.size + part - 1) / part);
    std::vector<std::uint32_t> crcs(parts, 0);
    std::vector<std::uint64_t> lengths(parts, 0); // the bytes read of each part
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::string read_error, write_error;
    const auto fail = [&](std::string& error, const std::string& problem) {
        const std::lock_guard<std::mutex> hold(failure_lock);
        if (read_error.empty() && write_error.empty()) {
            error = problem;
        }
        stop = true;
    };
    // Each task takes parts until none is left, with a chunk of its own.
    parallel_for(std::min<std::size_t>(threads, parts), threads, [&](std::size_t) {
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
        std::string problem;
        for (std::size_t p = 0; !stop && (p = next.fetch_add(1)) < parts;) {
            const std::uint64_t start = p * part;
            const std::uint64_t end = std::min(start + part, entry.size);
            std::uint32_t crc = 0;
            std::uint64_t at = start;
            while (at < end) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - at));
                std::size_t got = 0;
                if (!input.read_part(at, buffer.get(), want, got, problem)) {
                    fail(read_error, problem);
                    return;
                }
                crc = fast_crc32(buffer.get(), got, crc);
                bool written = true;
                if (got > 0) {
                    const std::lock_guard<std::mutex> writing(write_lock);
                    written = staged.write_at(at, buffer.get(), got, problem);
                }
                if (!written) {
                    fail(write_error, problem);
                    return;
                }
                at += got;
                if (got < want) {
                    stop = true; // its end, before the size listed
                    break;
                }
            }
            crcs[p] = crc;
            lengths[p] = at - start;
        }
    });
    if (!write_error.empty()) {
        tally.fail(entry.target, "could not be written whole: " + write_error);
        return false;
    }
    // The parts in order, up to the first one not read whole.
    std::uint32_t crc = 0;
    std::uint64_t copied = 0;
    for (std::size_t p = 0; p < parts && copied == p * part; ++p) {
        crc = combined_crc32(crc, crcs[p], lengths[p]);
        copied += lengths[p];
    }
    return commit_if_checked(plan, outcomes, tally, index, staged, input_name, read_error, copied, crc, unchanged);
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
    const auto unchanged = [&] { return file.unchanged(entry.metadata); };
    if (!holes) {
        copy_in_parts(plan, outcomes, tally, index, file, entry.source, unchanged);
        return;
    }
    InputFile input(file.stream());
    if (copy_in_chunks(plan, outcomes, tally, index, input, entry.source, unchanged, &runs)) {
        count_sparse_copy(tally, outcomes.entries[index].written_as);
    }
}

} // namespace vesk::cli::roundtrip
