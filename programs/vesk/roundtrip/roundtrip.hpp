// vesk roundtrip SRC... DEST: the library's whole road, packing and extraction,
// checked against the source. What the run knows is split by who writes it:
// plan.hpp (the plan, written by plan() alone), tally.hpp (counters any
// thread adds to), outcomes.hpp (what became of each entry), batch.hpp (one
// batch on its way). The phases, in the order the run takes them:
//
//   roundtrip_command.cpp  options, help, and the phases in turn;
//                          interrupts.cpp: SIGINT, SIGTERM and SIGHUP taken by
//                          a thread that removes the staged temporaries
//   plan.cpp               the operands checked (destination_guard.cpp: DEST
//                          inside a SRC, by identity, and where others reach
//                          it); DEST made and held, locked, before anything of
//                          SRC is opened; each SRC listed from its held folders
//                          into the records below, a file of several names once
//   pipeline.cpp           packing, writing and comparing batch by batch on
//                          threads of their own, the live batches within one
//                          byte budget (buffer_pool.hpp, stage.hpp)
//   pack.cpp               every file into batches through batch_read_files, a
//                          file too large for a batch of its own first
//                          fingerprinted by check_large_file_dedup;
//                          in_order_dedup.cpp: the duplicates among the files
//                          read, found in listing order
//   write.cpp              DEST's folders in one call, then each batch's files
//                          and each duplicate from its first copy's bytes;
//                          earlier_copies.cpp: a duplicate whose first copy's
//                          batch is gone from DEST's copy of it;
//                          streamed_copy.cpp: the largest files in chunks,
//                          their holes skipped; holes.cpp: the holes of the
//                          others punched into their copies
//   links.cpp              further names as hard links, symbolic links anew
//   restore.cpp            owners, permissions, ACLs and other attributes, and
//                          modification times, in that order; folders last,
//                          DEST itself after the compare
//   verify.cpp             DEST against SRC: each batch's bytes as it is
//                          written, metadata (ACLs and attributes too), links
//                          and folders at the end
//   summary.cpp            what was done, how fast, and the exit code
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "command.hpp"

namespace vesk::cli {

int run_roundtrip(const Arguments& arguments);

class ListedFile;
class HeldFolder;

} // namespace vesk::cli

namespace vesk::cli::roundtrip {

inline constexpr std::string_view command = "roundtrip";

struct Batch;
struct Entry;
struct Outcomes;
struct Plan;
class BufferPool;
class Tally;

/// Creates DEST's folders, then packs, writes and compares every batch, each
/// stage on a thread of its own.
void copy_files(const Plan& plan, Outcomes& outcomes, Tally& tally);

/// Opens an entry's source for the library: the file listed, or a reported
/// failure and false.
bool open_source(const Plan& plan, Tally& tally, const Entry& entry, ListedFile& file);

/// Packs every entry in batches, a few readers for each packing class,
/// handing each batch to `packed` (from one of its class's readers at a time)
/// in its class's order. Each batch's buffer is taken from `buffers` in that
/// order, before the batch is read.
void pack(const Plan& plan, Outcomes& outcomes, Tally& tally, BufferPool& buffers,
          const std::function<void(Batch&&)>& packed);

/// Creates DEST's folders.
void make_folders(const Plan& plan, Outcomes& outcomes, Tally& tally);

/// Writes one batch's files back, then lists in `batch.written` what was.
/// Batches come in the order they were packed.
void write_batch(const Plan& plan, Outcomes& outcomes, Tally& tally, Batch& batch, const HeldFolder& destination);

/// Compares the bytes of each entry written (`batch.written`) with its source.
void compare_contents(const Plan& plan, Outcomes& outcomes, Tally& tally, const std::vector<std::size_t>& written);

/// Makes each hard link and each symbolic link.
void make_links(const Plan& plan, Outcomes& outcomes, Tally& tally);

/// Sets the owners, modification times and permissions of what was written
/// and made, but DEST's own: DEST stays private until the compare has ended.
void restore(const Plan& plan, Outcomes& outcomes, Tally& tally);

/// Compares DEST's metadata, links and folders with SRC's, but DEST's own.
void verify(const Plan& plan, const Outcomes& outcomes, Tally& tally);

/// Gives DEST its final owner, mode and time, the last of all.
void release_destination(const Plan& plan, Outcomes& outcomes, Tally& tally);

/// Checks DEST's own metadata, once it has its final one.
void verify_destination(const Plan& plan, const Outcomes& outcomes, Tally& tally);

/// Prints the summary; the run's exit code.
int summarise(const Plan& plan, const Outcomes& outcomes, const Tally& tally);

} // namespace vesk::cli::roundtrip
