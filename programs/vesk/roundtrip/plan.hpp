// The run's plan: what the operands and the listing of every SRC said, made by
// plan() and read, never written, by every phase after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dedup_table.hpp"
#include "os/files.hpp"
#include "paths.hpp"
#include "roundtrip/pause_points.hpp"

namespace vesk::cli::roundtrip {

class Tally;

/// How much the run holds at once, set by --batch-size, and where it pauses
/// for a test.
struct Settings {
    static constexpr std::uint64_t default_batch_bytes = 16u << 20;
    // The live batches hold at most this many batch sizes, and at most budget_cap.
    static constexpr std::uint64_t budget_batches = 24;
    static constexpr std::uint64_t budget_cap = 384u << 20;
    // A file read in a batch of its own has at most this many batch sizes, and
    // at most own_batch_cap bytes: two of those fit budget_cap, so one is packed
    // while the other is written; a larger file is streamed.
    static constexpr std::uint64_t own_batch_batches = 16;
    static constexpr std::uint64_t own_batch_cap = 128u << 20;

    std::uint64_t batch_bytes = default_batch_bytes; // the packed batch, as an archive cuts it
    PausePoint pause = PausePoint::none;             // VESK_TEST_PAUSE, read once at the start
    std::size_t readers = 0; // VESK_TEST_READERS, read once at the start; 0: as many as the processors pay for

    /// The largest file read in a batch of its own: larger ones are streamed.
    std::uint64_t own_batch_limit() const { return std::min(own_batch_cap, own_batch_batches * batch_bytes); }
    /// The bytes that the batches alive at once may hold between them.
    std::uint64_t budget() const { return std::min(budget_cap, budget_batches * batch_bytes); }
    /// The buffer of a streamed copy (of each of its threads): small enough to
    /// stay in a core's cache from its read through its CRC-32 to its write.
    std::size_t chunk_bytes() const {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(batch_bytes, 64u << 10, 1u << 20));
    }
};

/// A file packed and written once: the first name met of its contents' file.
/// What the phases make of it is its EntryOutcome (outcomes.hpp).
struct Entry {
    NativePath source;
    std::uint32_t root;       // the SRC it lies in, in Plan::sources
    std::size_t relative_at;  // where in `source` its path below that SRC starts
    NativePath target;
    std::uint64_t size;
    bool pe_image;
    FileMetadata metadata;

    NativePath relative() const { return source.substr(relative_at); }
};

/// A further name of an Entry's file, recreated as a hard link to its copy.
struct HardLink {
    NativePath source;
    NativePath target;
    std::size_t first; // the entry whose file this names
    FileMetadata metadata;
};

/// A symbolic link, recreated with the target it holds.
struct SymbolicLink {
    NativePath source;
    NativePath target;
    NativePath holds;
    FileMetadata metadata;
    std::uint32_t root = 0; // the SRC it lies in, in Plan::sources
    NativePath relative;    // its names below that SRC
};

struct Folder {
    NativePath source;
    NativePath target;
    std::optional<FileMetadata> metadata; // empty for DEST holding several SRC
    std::uint32_t root = 0; // with the metadata: the SRC it lies in, in Plan::sources
    NativePath relative;    // and its names below that SRC (empty: the SRC itself)
};

/// Files of sizes that fall in one class, deduplicated against a table of
/// their own: equal contents have equal sizes, so files of different classes
/// never share contents, and no table is used by two threads at once (it has
/// no lock). The table is the one thing of the plan that a phase changes,
/// through the library's handle, by one thread at a time: the one that hands
/// the class's batches on, in order (pack.cpp).
struct PackingClass {
    std::vector<std::size_t> entries; // in the run's order
    std::unique_ptr<Table> table;
};

inline constexpr unsigned packing_threads = 3;

struct Plan {
    std::vector<HeldFolder> sources; // each SRC, held open: files are opened from it down
    NativePath destination;          // as written: the start of every target's spelling, for messages
    HeldFolder destination_held;     // DEST, made or opened first, locked and held to the end
    std::vector<Folder> folders; // in DEST, parents first; DEST itself first of all
    std::vector<Entry> entries;
    std::vector<HardLink> hard_links;
    std::vector<SymbolicLink> symbolic_links;
    Settings settings;
    std::vector<PackingClass> classes; // every entry in one
    std::uint64_t total_bytes = 0;
    std::size_t skipped = 0;  // special files, counted and not packed
    bool keep_owners = false; // owners and groups are restored and compared
    bool keep_system_attributes = false; // trusted.* and security.* too, beside user.* and ACLs

    /// The name by which the system is to reach `target`, a path below DEST
    /// as `destination` spells it: from DEST's held folder, never from the
    /// root again. Below DEST the names are resolved again, which no other
    /// user can race: DEST is the running user's, 0700 and locked until the
    /// compare has ended, and the run alone writes there.
    NativePath reached(const NativePath& target) const { return destination_held.name_below(below_destination(target)); }

    /// `target`'s names below DEST (empty for DEST itself), as the calls
    /// relative to DEST's held folder take them.
    NativePath below_destination(const NativePath& target) const {
        std::size_t below = std::min(destination.size(), target.size());
        while (below < target.size() && is_separator(target[below])) {
            ++below;
        }
        return target.substr(below);
    }
};

/// Checks the operands and lists every SRC into `plan`, counting in `tally`
/// the problems met; the exit code to end with when the run cannot go on.
std::optional<int> plan(Plan& plan, Tally& tally, const std::vector<NativePath>& sources,
                        const NativePath& destination);

/// Puts every entry in its packing class, each class with a table sized for
/// it; false when a table cannot be had.
bool make_packing_classes(Plan& plan);

} // namespace vesk::cli::roundtrip
