// What the writing files share: the calls that write a file and record it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "file_io.hpp"
#include "os/attributes.hpp"
#include "roundtrip/batch.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"

namespace vesk::cli::roundtrip {

/// A file to write and where its bytes lie in the buffer written from.
struct Slice {
    std::size_t entry;
    std::uint64_t offset;
    bool filtered; // still through the branch filter, undone as it is written
};

/// Writes the slices' files through batch_write_files, those whose names may
/// be short names of others first (Windows), each failure reported.
void write_files(const Plan& plan, Outcomes& outcomes, Tally& tally, std::uint8_t* bytes,
                 const std::vector<Slice>& slices);

/// Whether a file written by the tool itself, not through a batch, may take
/// its name; reported when not.
bool may_write_alone(const Outcomes& outcomes, Tally& tally, const NativePath& target);

/// Records that an entry's copy is written, with its metadata as it stands now.
void note_written(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index);

/// Writes `batch`'s duplicates of earlier batches' files from DEST's copies
/// of those, opened from `destination` down and checked to be those copies.
void write_earlier_copies(const Plan& plan, Outcomes& outcomes, Tally& tally, Batch& batch,
                          const HeldFolder& destination);

/// Copies a file too large for a batch from its source in chunks.
void copy_streamed_source(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index);

/// Copies `size` bytes from `input` (named `input_name` in messages) into
/// `entry`'s target in chunks, under a temporary name until the CRC-32 of
/// what was read is the entry's and `unchanged` says the input is still the
/// file it was; with `runs`, only those data runs, the rest left as holes.
/// Whether it did; failures are reported.
bool copy_in_chunks(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, InputFile& input,
                    const NativePath& input_name, const std::function<bool()>& unchanged,
                    const std::vector<DataRun>* runs = nullptr);

/// Copies `input` (named `input_name` in messages), which has no holes, into
/// `entry`'s target in parts on several threads, under the same checks as
/// copy_in_chunks: the parts' CRC-32s joined are the entry's, and `unchanged`.
bool copy_in_parts(const Plan& plan, Outcomes& outcomes, Tally& tally, std::size_t index, const ListedFile& input,
                   const NativePath& input_name, const std::function<bool()>& unchanged);

/// Whether the open source `name` of `entry` has holes, with its data runs
/// in `runs`; false when it has none, or they cannot be told (reported).
bool find_holes(Tally& tally, const Entry& entry, const NativePath& name, std::vector<DataRun>& runs);

/// Counts a source with holes, and its copy as written whole when the copy
/// takes all its size on disk: its file system keeps no holes.
void count_sparse_copy(Tally& tally, const FileMetadata& copy);

/// Punches the holes of each of `written` whose source has them into its
/// copy, which the library wrote whole (streamed copies left none to punch).
void punch_source_holes(const Plan& plan, Outcomes& outcomes, Tally& tally, const std::vector<std::size_t>& written);

} // namespace vesk::cli::roundtrip
