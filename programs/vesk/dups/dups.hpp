// vesk dups [OPTION]... DIR...: groups of files with the same contents. The
// pieces of the search, shared by its files:
//
//   dups_command.cpp  options, the run's order, and what it prints
//   candidates.cpp    which files may repeat one another: same size, same head, distinct files
//   matching.cpp      which of those are equal: compared byte for byte, or by fingerprint
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "os/files.hpp"
#include "paths.hpp"

namespace vesk::cli {

int run_dups(const Arguments& arguments);

} // namespace vesk::cli

namespace vesk::cli::dups {

inline constexpr std::string_view command = "dups";

struct File {
    NativePath path;          // as printed: the operand's folder joined with relative()
    std::size_t root;         // into Run::roots
    std::size_t relative_at;  // where in `path` the part below that folder starts
    std::uint64_t size;
    std::size_t first_read = 0; // into Run::first_reads, once its size is shared

    /// The path below the root, by which every open reaches it.
    NativePath relative() const { return path.substr(relative_at); }
};

/// Indices into Run::files, in listing order.
using Group = std::vector<std::size_t>;

/// What every step of one run shares: the files listed, how many threads to
/// use, and the failures reported so far.
struct Run {
    bool confirm = true;
    bool pause_before_compare = false; // VESK_TEST_PAUSE=compare
    unsigned threads = 1;
    std::vector<HeldFolder> roots; // each operand's folder, held for the run
    std::vector<File> files;
    /// What the first read of each file that shares its size found
    /// (candidate_groups); every later read is checked against it.
    std::vector<FileMetadata> first_reads;
    std::atomic<std::size_t> failures{0};

    /// Reports "vesk: dups: <file>: <what>" and counts a failure.
    void fail(std::size_t file, std::string_view what);

    /// Opens `file` again from its held root, checked to be what its first
    /// read found; false, reported, when it cannot be or is not.
    bool reopen(std::size_t file, ListedFile& into);
};

/// The scratch buffer of the calling thread, allocated once per thread: every
/// read of the search goes through one, so a run touches a few MiB in all
/// whatever the sizes of its files.
inline constexpr std::size_t buffer_bytes = 1u << 20;
std::uint8_t* thread_buffer();

/// Groups of two or more distinct files that share their size and the CRC-32 of
/// their first 4 KiB, each in listing order, the groups in the order of their
/// first files. A file that two names reach is kept under the first name. Sets
/// run.threads for the bytes left to read.
std::vector<Group> candidate_groups(Run& run);

/// The sets of two or more files of `group` with the same contents: compared
/// byte for byte when run.confirm, else by their fingerprints. Each set is in
/// listing order, the sets in the order of their first files. A file that fails
/// is reported and left out.
std::vector<Group> matching_sets(Run& run, const Group& group);

} // namespace vesk::cli::dups
