// vesk roundtrip SRC... DEST: the library's whole road, packing and extraction,
// checked against the source. The records every phase shares, and the phases
// in the order the run takes them:
//
//   roundtrip_command.cpp  options, help, and the phases in turn
//   plan.cpp               the operands checked (destination_guard.cpp: DEST
//                          inside a SRC, by identity); each SRC listed into the
//                          records below, a file of several names once
//   pack.cpp               every file into batches through batch_read_files, a
//                          large one streamed by check_large_file_dedup first
//   write.cpp              DEST's folders in one call, then each batch's files
//                          and each duplicate from its first copy's bytes
//   links.cpp              further names as hard links, symbolic links anew
//   restore.cpp            owners, modification times and permissions, folders
//                          last, DEST itself after the compare
//   verify.cpp             DEST against SRC: bytes, metadata, links, folders
//   summary.cpp            what was done, how fast, and the exit code
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "dedup_table.hpp"
#include "os/file_metadata.hpp"
#include "os/listed_file.hpp"
#include "paths.hpp"
#include "vesk_native.h"

namespace vesk::cli {

int run_roundtrip(const Arguments& arguments);

} // namespace vesk::cli

namespace vesk::cli::roundtrip {

inline constexpr std::string_view command = "roundtrip";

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
    bool written = false;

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

/// One packed batch: the archive's unit.
struct Batch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t packed = 0;
    std::vector<std::size_t> stored; // entries whose bytes are here
    std::vector<std::size_t> copies; // duplicates of those entries
};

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
    std::vector<Batch> batches;
    std::optional<Table> table; // one for every file offered, sized for them all
    std::vector<NativePath> refused_folders; // not made: an entry made before answers to the name
    std::uint64_t total_bytes = 0, written_bytes = 0, compared_bytes = 0;
    std::size_t skipped = 0;         // special files, counted and not packed
    std::size_t failures = 0;        // every problem reported
    std::size_t identical = 0;       // entries and hard links that came back
    std::size_t links_identical = 0; // symbolic links that came back
    std::size_t folders_found = 0;
    std::size_t restored = 0;        // files, links and folders whose metadata was set
    std::size_t set_id_cleared = 0;  // of those, how many lost S_ISUID or S_ISGID with their owner
    bool keep_owners = false;        // owners and groups are restored and compared
    PhaseSeconds seconds;

    /// Reports "vesk: roundtrip: <path>: <what>" and counts a failure: the
    /// one way every phase tells of one.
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

/// Packs every entry into the run's batches.
void pack(Run& run);

/// Creates DEST's folders, then writes every batch's files back.
void write(Run& run);

/// Makes each hard link and each symbolic link.
void make_links(Run& run);

/// Sets the owners, modification times and permissions of what was written
/// and made, but DEST's own: DEST stays private until the compare has ended.
void restore(Run& run);

/// Compares DEST with SRC, but DEST's own metadata.
void verify(Run& run);

/// Gives DEST its final owner, mode and time, the last of all.
void release_destination(Run& run);

/// Checks DEST's own metadata, once it has its final one.
void verify_destination(Run& run);

/// Prints the summary; the run's exit code.
int summarise(const Run& run);

} // namespace vesk::cli::roundtrip
