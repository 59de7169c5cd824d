// Files too large for a batch of its own are copied in chunks: read from the
// source opened as packing opened it, written under a temporary name in the
// target's folder, and given their final name only once the CRC-32 of every
// byte read is the one check_large_file_dedup took and the source is still
// the file listed. Memory stays at one chunk; the file is read twice.
#include <functional>
#include <memory>
#include <string>

#include "file_io.hpp"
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
                    const NativePath& input_name,
                    const std::function<bool()>& unchanged) {
    const Entry& entry = plan.entries[index];
    if (!input.is_open()) {
        tally.fail(entry.target, "not written: " + shell_quoted(input_name) + ": " + input.error());
        return false;
    }
    StagedFile staged;
    std::string problem;
    if (!staged.create(entry.target, problem)) {
        tally.fail(entry.target, "cannot be created: " + problem);
        return false;
    }
    const std::size_t chunk = plan.settings.chunk_bytes();
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(chunk);
    std::uint64_t copied = 0;
    std::uint32_t crc = 0;
    while (copied < entry.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, entry.size - copied));
        const std::size_t got = input.read(buffer.get(), want);
        if (got == 0) {
            break;
        }
        crc = fast_crc32(buffer.get(), got, crc);
        if (!staged.write(buffer.get(), got, problem)) {
            tally.fail(entry.target, "could not be written whole: " + problem);
            return false;
        }
        copied += got;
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
    InputFile input(file.stream());
    copy_in_chunks(plan, outcomes, tally, index, input, entry.source, [&] { return file.unchanged(entry.metadata); });
}

} // namespace vesk::cli::roundtrip
