// vesk roundtrip SRC... DEST: the library's whole road, packing and extraction,
// checked against the source. The records every phase shares, and the phases
// in the order the run takes them:
//
//   roundtrip_command.cpp  options, help, and the phases in turn
//   plan.cpp               the operands checked (destination_guard.cpp: DEST
//                          inside a SRC, by identity); each SRC listed into the
//                          records below, a file of several names once
//   pipeline.cpp           packing, writing and comparing batch by batch on
//                          threads of their own, the live batches within one
//                          byte budget (buffer_pool.hpp, stage.hpp)
//   pack.cpp               every file into batches through batch_read_files, a
//                          file too large for a batch of its own first
//                          fingerprinted by check_large_file_dedup
//   write.cpp              DEST's folders in one call, then each batch's files
//                          and each duplicate from its first copy's bytes;
//                          earlier_copies.cpp: a duplicate whose first copy's
//                          batch is gone from DEST's copy of it;
//                          streamed_copy.cpp: the largest files in chunks
//   links.cpp              further names as hard links, symbolic links anew
//   restore.cpp            owners, modification times and permissions, folders
//                          last, DEST itself after the compare
//   verify.cpp             DEST against SRC: each batch's bytes as it is
//                          written, metadata, links and folders at the end
//   summary.cpp            what was done, how fast, and the exit code
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "dedup_table.hpp"
#include "os/files.hpp"
#include "paths.hpp"
#include "roundtrip/buffer_pool.hpp"
#include "vesk_native.h"

namespace vesk::cli {

int run_roundtrip(const Arguments& arguments);

} // namespace vesk::cli

namespace vesk::cli::roundtrip {

inline constexpr std::string_view command = "roundtrip";

/// How much the run holds at once, set by --batch-size.
struct Settings {
    std::uint64_t batch_bytes = 16u << 20; // the packed batch, as an archive cuts it

    /// The largest file read in a batch of its own: larger ones are streamed.
    std::uint64_t own_batch_limit() const { return std::min<std::uint64_t>(256u << 20, 16 * batch_bytes); }
    /// The bytes that the batches alive at once may hold between them.
    std::uint64_t budget() const { return std::min<std::uint64_t>(384u << 20, 24 * batch_bytes); }
    /// The buffer of a streamed copy.
    std::size_t chunk_bytes() const {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(batch_bytes, 64u << 10, 4u << 20));
    }
};

/// A file packed and written once: the first name met of its contents' file.
struct Entry {
    NativePath source;
    std::uint32_t root;       // the SRC it lies in, in Run::sources
    std::size_t relative_at;  // where in `source` its path below that SRC starts
    NativePath target;
    std::uint64_t size;
    bool pe_image;
    FileMetadata metadata;
    // What packing made of it.
    std::uint8_t status = FILE_NOT_READ;
    std::uint32_t crc = 0;
    std::int32_t first = -1;  // for a duplicate, the entry of its first copy
    std::size_t batch = 0;    // for a stored file, the batch that holds its bytes
    std::uint64_t offset = 0; // and where in that batch's packed bytes
    bool streamed = false;    // too large for a batch: copied in chunks instead
    // What writing made of it: its copy's metadata right after it was written,
    // which a later duplicate copied from it checks first.
    bool written = false;
    FileMetadata written_as{};
    bool contents_same = false; // its copy's bytes compared equal to the source's

    NativePath relative() const { return source.substr(relative_at); }
};

/// A further name of an Entry's file, recreated as a hard link to its copy.
struct HardLink {
    NativePath source;
    NativePath target;
    std::size_t first; // the entry whose file this names
    FileMetadata metadata;
    bool made = false;
};

/// A symbolic link, recreated with the target it holds.
struct SymbolicLink {
    NativePath source;
    NativePath target;
    NativePath holds;
    FileMetadata metadata;
    bool made = false;
};

struct Folder {
    NativePath source;
    NativePath target;
    std::optional<FileMetadata> metadata; // empty for DEST holding several SRC
};

/// One packed batch: the archive's unit, alive from packing until written.
struct Batch {
    std::size_t number = 0;
    std::size_t packing_class = 0;
    Buffer buffer;          // the packed bytes; none for a file streamed
    Buffer spare;           // for duplicates of earlier files larger than `buffer`
    std::uint64_t packed = 0;
    std::vector<std::size_t> stored;         // entries whose bytes are here
    std::vector<std::size_t> copies;         // duplicates of those entries
    std::vector<std::size_t> earlier_copies; // duplicates of entries of earlier batches
    std::vector<std::size_t> streamed;       // too large for a batch, fingerprinted already
    std::vector<std::size_t> written;        // filled by writing, for the compare
};

/// Files of sizes that fall in one class, packed on a thread of their own
/// against a table of their own: equal contents have equal sizes, so files of
/// different classes never share contents, and no table is used by two
/// threads (it has no lock).
struct PackingClass {
    std::vector<std::size_t> entries; // in the run's order
    std::unique_ptr<Table> table;
};

inline constexpr unsigned packing_threads = 3;

/// Seconds each phase took, for the summary.
struct PhaseSeconds {
    double pack = 0, folders = 0, write = 0, links = 0, restore = 0, compare = 0;
};

/// Everything one run knows, filled in phase by phase.
struct Run {
    std::vector<SourceRoot> sources; // each SRC, held open: files are opened from it down
    NativePath destination;
    std::vector<Folder> folders; // in DEST, parents first
    std::vector<Entry> entries;
    std::vector<HardLink> hard_links;
    std::vector<SymbolicLink> symbolic_links;
    Settings settings;
    std::vector<PackingClass> classes; // every entry in one
    std::atomic<std::size_t> batch_count = 0;
    std::atomic<std::uint64_t> packed_bytes = 0;
    std::vector<NativePath> refused_folders; // not made: an entry made before answers to the name
    std::uint64_t total_bytes = 0;
    std::atomic<std::uint64_t> written_bytes = 0;
    std::atomic<std::uint64_t> compared_bytes = 0;
    std::size_t skipped = 0;               // special files, counted and not packed
    std::atomic<std::size_t> failures = 0; // every problem reported, from any thread
    std::atomic<std::size_t> identical = 0; // entries and hard links that came back
    std::size_t links_identical = 0; // symbolic links that came back
    std::size_t folders_found = 0;
    std::atomic<std::size_t> restored = 0;       // files, links and folders whose metadata was set
    std::atomic<std::size_t> set_id_cleared = 0; // of those, how many lost S_ISUID or S_ISGID with their owner
    bool keep_owners = false;        // owners and groups are restored and compared
    PhaseSeconds seconds;

    /// Reports "vesk: roundtrip: <path>: <what>" and counts a failure: the
    /// one way every phase tells of one. Either may be called from any thread.
    void fail(const NativePath& path, std::string_view what);
    /// Reports "vesk: roundtrip: <what>" and counts `count` failures.
    void fail(std::string_view what, std::size_t count = 1);
};

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

/// Checks the operands and lists every SRC into the run; the exit code to end
/// with when the run cannot go on.
std::optional<int> plan(Run& run, const std::vector<NativePath>& sources, const NativePath& destination);

/// Creates DEST's folders, then packs, writes and compares every batch, each
/// stage on a thread of its own.
void copy_files(Run& run);

/// Puts every entry in its packing class, each class with a table sized for
/// it; false when a table cannot be had.
bool make_packing_classes(Run& run);

/// Opens an entry's source for the library: the file listed, or a reported
/// failure and false.
bool open_source(Run& run, const Entry& entry, ListedFile& file);

/// Packs every entry in batches, a thread for each packing class, handing
/// each batch to `packed` (from that thread) in its class's order. Before it
/// reads a batch it takes that batch's buffer from `buffers`.
void pack(Run& run, BufferPool& buffers, const std::function<void(Batch&&)>& packed);

/// Creates DEST's folders.
void make_folders(Run& run);

/// Writes one batch's files back, then lists in `batch.written` what was.
/// Batches come in the order they were packed.
void write_batch(Run& run, Batch& batch, const SourceRoot& destination);

/// Compares the bytes of each entry written (`batch.written`) with its source.
void compare_contents(Run& run, const std::vector<std::size_t>& written);

/// Makes each hard link and each symbolic link.
void make_links(Run& run);

/// Sets the owners, modification times and permissions of what was written
/// and made, but DEST's own: DEST stays private until the compare has ended.
void restore(Run& run);

/// Compares DEST's metadata, links and folders with SRC's, but DEST's own.
void verify(Run& run);

/// Gives DEST its final owner, mode and time, the last of all.
void release_destination(Run& run);

/// Checks DEST's own metadata, once it has its final one.
void verify_destination(Run& run);

/// Prints the summary; the run's exit code.
int summarise(const Run& run);

} // namespace vesk::cli::roundtrip
