// vesk roundtrip SRC... DEST: the library's whole road, packing and extraction,
// checked against the source.
//
//  pack     every file of SRC in batches through batch_read_files, with every
//           file offered to one DedupTable and PE images (.exe, .dll, .sys)
//           through the branch filter; a file larger than a batch is streamed
//           by check_large_file_dedup and, if new, read in a batch of its own.
//           The packed batches are the archive, held in memory.
//  folders  DEST's folders, empty ones included, in one batch_create_dirs call.
//  write    each batch back through batch_write_files, which undoes the filter
//           and verifies every CRC-32; then each duplicate from its first
//           copy's bytes, which that first call has decoded in place.
//  links    each further name of a file (a hard link) linked to the first,
//           whose bytes were written once, and each symbolic link made anew
//           with the target it holds, never followed.
//  restore  each file's, link's and folder's modification time and
//           permissions (the read-only attribute on Windows), folders last,
//           deepest first, since making their entries changed their times.
//  compare  every file of DEST with its source, byte for byte, and all of the
//           above.
//
// With one SRC, DEST becomes a copy of it; with several, each SRC becomes a
// folder of DEST named like it.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "batches.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "destination_guard.hpp"
#include "file_identity.hpp"
#include "file_io.hpp"
#include "file_metadata.hpp"
#include "file_tree.hpp"
#include "options.hpp"
#include "quoting.hpp"
#include "text_paths.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view command = "roundtrip";
// plan_steps cuts the list of files into steps by these limits; 64u << 20 is 67,108,864.
constexpr BatchLimits limits{64u << 20, 4096, 64u << 20};
// The batch calls take sizes as 32-bit numbers, so 4,294,967,295 bytes is the largest size that
// survives the cast. pack_large refuses anything above it before casting.
constexpr std::uint64_t largest_batch_file = 0xFFFFFFFFu;

constexpr const char* help_text =
    "usage: vesk roundtrip [-q] [--] SRC... DEST\n"
    "Packs every file of each SRC folder in batches as an archive would (duplicates\n"
    "left out, PE images through the branch filter), writes them all back into DEST,\n"
    "which must be new or empty and must not lie inside a SRC, and compares DEST with\n"
    "SRC: each file's bytes, permission bits (on Windows the read-only attribute) and\n"
    "modification time, the same of each folder, hard links as links to one file,\n"
    "and symbolic links, never followed, as links with the same target (on Windows\n"
    "they are reported, not recreated). Devices, pipes and sockets are counted, not\n"
    "packed. With one SRC, DEST becomes its copy; with several, each SRC becomes a\n"
    "folder of DEST. The packed batches are held in memory. Prints a summary whose\n"
    "last line says what came back and what was compared.\n"
    "\n"
    "  -q, --quiet  draw no progress line (drawn only when stderr is a terminal)\n"
    "  -h, --help   show this help\n"
    "  --           ends the options\n"
    "\n"
    "Exit status: 0 when every file, folder and link came back identical, 1 when\n"
    "some did not (each is reported), 2 on a wrong command line: a missing operand,\n"
    "a SRC that is not a folder, DEST not empty or inside a SRC.\n";

// A file whose bytes are packed and written. add_tree fills the first five fields, in this order,
// by aggregate initialisation; packing sets the next ones and write_files the last. Reordering the
// first five would break the push_back in add_tree.
struct Entry {
    NativePath source;
    NativePath target;
    std::uint64_t size;
    bool pe_image;
    // Taken when SRC was listed. restore sets it on the copy and compare checks the copy against
    // this same record, not against a fresh look at the source.
    FileMetadata metadata;
    // What packing made of it.
    std::uint8_t status = FILE_NOT_READ;
    std::uint32_t crc = 0;
    // It is an index into entries_ only while status is FILE_DUPLICATE; otherwise it stays -1 and
    // must not be used as one.
    std::int32_t first = -1;  // for a duplicate, the entry of its first copy
    std::size_t batch = 0;    // for a stored file, the batch that holds its bytes
    // The sum of the sizes of the files stored before this one in the same batch, worked out in
    // take_batch_results.
    std::uint64_t offset = 0; // and where in that batch's packed bytes
    // Set once batch_write_files has accepted the file. make_links, restore and compare skip or
    // refuse entries without it, so a file that failed earlier is not reported again as different.
    bool written = false;
};

/// A further name of an Entry's file, recreated as a hard link to its copy.
struct HardLink {
    NativePath source;
    NativePath target;
    // An index into entries_, which is why entries may not be reordered or removed once add_tree
    // has run.
    std::size_t first; // the entry whose file this names
    FileMetadata metadata;
    bool made = false;
};

/// A symbolic link, recreated with the target it holds.
struct SymbolicLink {
    NativePath source;
    NativePath target;
    // The link's text as read from the source. It is neither resolved nor rewritten, so a relative
    // or dangling target comes back as it was.
    NativePath holds;
    FileMetadata metadata;
    bool made = false;
};

// A folder to create under DEST, or DEST itself, which is at the front of the list.
struct Folder {
    NativePath source;
    NativePath target;
    std::optional<FileMetadata> metadata; // empty for DEST holding several SRC
};

/// One packed batch: the archive's unit.
struct Batch {
    // Holds filtered files in encoded form until batch_write_files decodes them in place. After
    // the call for the stored files, the same offsets give the original bytes, and the duplicates
    // are written from those.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t packed = 0;
    // In packing order, the order in which their offsets grow.
    std::vector<std::size_t> stored; // entries whose bytes are here
    // Filled at the end of pack, once all batches exist. An entry here may come from a later step
    // than the batch it is listed in: if file 9 repeats file 2, it is listed with file 2's batch.
    std::vector<std::size_t> copies; // duplicates of those entries
};

// Starts when constructed. steady_clock does not jump when the system time is set, so a measured
// span cannot turn negative.
class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

/// Whether a file's name ends in .exe, .dll or .sys, in any case.
bool is_pe_name(const NativePath& path) {
    // The length test comes first, so the index cannot wrap below zero. A bare \".exe\" has four
    // units and passes; \"exe\" has three and does not.
    if (path.size() < 4 || path[path.size() - 4] != '.') {
        return false;
    }
    char extension[3];
    for (std::size_t i = 0; i < 3; ++i) {
        using Unit = std::make_unsigned_t<NativePath::value_type>;
        // Going through the unsigned type keeps a unit's own value where plain char is signed:
        // byte 0xC3 becomes 195, not 0xFFFFFFC3.
        const auto unit = static_cast<std::uint32_t>(static_cast<Unit>(path[path.size() - 3 + i]));
        // Only ASCII capitals are folded, independent of the locale: 'E' is 69, and 69 - 65 + 97
        // gives 101, 'e'.
        const std::uint32_t lower = unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit;
        // Units beyond ASCII become '?', which matches none of the three names. Cutting a wide
        // unit down to a char instead could turn 0x0165 into 0x65, 'e', and take a foreign name
        // for a PE one.
        extension[i] = lower < 0x80 ? static_cast<char>(lower) : '?';
    }
    const std::string_view name(extension, 3);
    return name == "exe" || name == "dll" || name == "sys";
}

// Words for a result other than WRITE_OK; write_files asks for them after the call has named the
// file that failed.
const char* write_failure(std::int32_t result) {
    switch (result) {
    case WRITE_CRC_MISMATCH: return "its unpacked bytes do not match their CRC-32; not written";
    case WRITE_OPEN_FAILED: return "cannot be created";
    case WRITE_IO_FAILED: return "could not be written whole";
    default: return "batch_write_files gave an unknown result";
    }
}

/// The last name of a folder's path, also when it ends in a separator.
fs::path folder_name(const fs::path& folder) {
    // Making the path absolute and normal first gives \".\" a name: in /home/data it becomes
    // /home/data/, whose name is \"data\".
    const fs::path normal = fs::absolute(folder).lexically_normal();
    // A normal path that ends in a separator has an empty filename, so the name is then taken from
    // its parent: for /a/b/ the parent is /a/b and the result \"b\".
    return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

/// Whether two metadata agree in what roundtrip restores.
bool same_metadata(const FileMetadata& a, const FileMetadata& b, bool link) {
    // Times must be exactly equal, with no tolerance. For a symbolic link the permissions are left
    // out, and only the time counts.
    return a.modified == b.modified && (link || a.permissions == b.permissions);
}

// One run, whose steps must be called in the order prepare, pack, make_folders, write, make_links,
// restore, compare, summarise. Each reads what the earlier ones left in the fields. A problem with
// one file is counted and the run goes on, so that a single run reports them all.
class Roundtrip {
public:
    /// Checks the operands and lists SRC; the exit code to end with when the
    /// run cannot go on.
    std::optional<int> prepare(const std::vector<NativePath>& sources, const NativePath& destination);
    void pack();
    void make_folders();
    void write();
    void make_links();
    void restore();
    void compare();
    int summarise() const;

private:
    bool check_destination(const std::vector<NativePath>& sources, const NativePath& destination);
    void add_tree(const Tree& tree, const NativePath& root, bool root_is_copy,
                  std::unordered_map<FileIdentity, std::size_t, FileIdentityHash>& named);
    void pack_batch(const Step& step);
    void pack_large(std::size_t index);
    void take_batch_results(const std::vector<std::size_t>& members, const std::vector<std::uint8_t>& status,
                            const std::vector<std::uint32_t>& crcs, const std::vector<std::int32_t>& duplicate_of,
                            Batch&& batch);
    void write_files(Batch& batch, const std::vector<std::size_t>& members, bool copies);
    bool metadata_came_back(const NativePath& target, const FileMetadata& source, bool link);
    // Every failure counted here makes summarise end with exit_failed, even when the remaining
    // files come back identical.
    void fail(const NativePath& path, std::string_view what) {
        report_error(command, path, what);
        ++failures_;
    }

    NativePath destination_;
    std::vector<Folder> folders_; // in DEST, parents first
    // An entry's position here is also its id in the DedupTable, its number in Batch's lists and
    // the value of HardLink::first. The list must keep its order and length after prepare.
    std::vector<Entry> entries_;
    std::vector<HardLink> hard_links_;
    std::vector<SymbolicLink> symbolic_links_;
    // Entry::batch is an index into this list, so batches are only appended.
    std::vector<Batch> batches_;
    std::uint64_t total_bytes_ = 0;
    std::size_t skipped_ = 0;
    // Counts problems, not files: listing errors and calls whose totals do not add up are
    // included.
    std::size_t failures_ = 0;
    std::size_t identical_ = 0;       // entries and hard links
    std::size_t links_identical_ = 0; // symbolic links
    std::size_t folders_found_ = 0;
    std::size_t restored_ = 0;        // files, links and folders whose metadata was set
    // Borrowed from owned_table_, which must live as long as the packing calls use it.
    DedupTable* table_ = nullptr;
    std::unique_ptr<Table> owned_table_;
    double pack_seconds_ = 0, folder_seconds_ = 0, write_seconds_ = 0, link_seconds_ = 0, restore_seconds_ = 0,
           compare_seconds_ = 0;
    // Sizes of entries only, duplicates included; a hard link adds nothing, since no bytes are
    // written for it.
    std::uint64_t written_bytes_ = 0, compared_bytes_ = 0;
};

// Reports the reason itself and returns false, upon which prepare ends with exit_usage. Nothing is
// created on disk here.
bool Roundtrip::check_destination(const std::vector<NativePath>& sources, const NativePath& destination) {
    std::error_code error;
    // A DEST that does not exist is accepted, as make_folders creates it. With an error code
    // passed, is_directory and is_empty return false on failure, so a folder that cannot be listed
    // is refused as if it were full.
    if (fs::exists(destination, error) &&
        (!fs::is_directory(destination, error) || !fs::is_empty(destination, error))) {
        report_usage_error(command, shell_quoted(destination) + ": exists and is not an empty folder");
        return false;
    }
    std::vector<FileIdentity> identities;
    std::set<fs::path> names;
    for (const auto& source : sources) {
        std::string problem;
        const auto identity = identity_of(source, Links::follow, problem);
        if (!identity || !fs::is_directory(source, error)) {
            report_usage_error(command, shell_quoted(source) + ": not a folder" +
                                            (identity ? std::string() : ": " + problem));
            return false;
        }
        // One identity per source in the order given, so that the index source_holding returns
        // also picks the right name from sources.
        identities.push_back(*identity);
        // Names matter only with several sources, where each becomes a folder of DEST: a/photos
        // and b/photos would both land in DEST/photos and mix.
        if (sources.size() > 1 && !names.insert(folder_name(source)).second) {
            report_usage_error(command, shell_quoted(source) + ": two sources are named " +
                                            shell_quoted(folder_name(source).native()) + "; DEST cannot hold both");
            return false;
        }
    }
    std::string problem;
    const auto holder = source_holding(destination, identities, problem);
    if (holder) {
        report_usage_error(command, shell_quoted(destination) + ": lies inside the source " +
                                        shell_quoted(sources[*holder]));
        return false;
    }
    // No source was found to hold DEST, but the search met a problem. The run stops here, because
    // writing into a SRC would change what is being checked.
    if (!problem.empty()) {
        report_error(command, destination, "cannot tell whether it lies inside a source: " + problem);
        return false;
    }
    return true;
}

// An empty result means the run may go on. On return the entries, links and folders are complete,
// and the later steps only update them.
std::optional<int> Roundtrip::prepare(const std::vector<NativePath>& sources, const NativePath& destination) {
    if (!check_destination(sources, destination)) {
        return exit_usage;
    }
    destination_ = destination;
    // DEST takes the first place, ahead of everything inside it. With one SRC, add_tree replaces
    // this element with one that carries the SRC's metadata; with several it stays, so DEST is
    // created but given no times or permissions.
    folders_.push_back({{}, destination, std::nullopt});
    // Shared by all sources, so a file with one name in the first SRC and another in the second is
    // still stored once and linked across the two folders.
    std::unordered_map<FileIdentity, std::size_t, FileIdentityHash> named; // files with further names
    for (const auto& source : sources) {
        const bool several = sources.size() > 1;
        const NativePath root = several ? join(destination, folder_name(source).native()) : destination;
        const Tree tree = scan_tree(source, command, TreeDetail::metadata);
        // A part of SRC that could not be listed would otherwise be missing from both sides and go
        // unnoticed, so it counts as a failure from the start.
        failures_ += tree.errors;
        skipped_ += tree.skipped;
        add_tree(tree, root, !several, named);
    }
    // Indexes are handed to the library as signed 32-bit ids, and -1 stands for no entry. With at
    // most INT32_MAX entries the highest id is INT32_MAX - 1.
    if (entries_.size() > static_cast<std::size_t>(INT32_MAX)) {
        report_error(command, "too many files for one run");
        return exit_failed;
    }
    // One table for every file that is offered to it, sized for them all.
    owned_table_ = std::make_unique<Table>(entries_.size());
    table_ = owned_table_->get();
    if (table_ == nullptr) {
        report_error(command, "out of memory for the duplicate index");
        return exit_failed;
    }
    return std::nullopt;
}

/// Takes in one SRC's tree, to be recreated at `root` (DEST itself when
/// `root_is_copy`). A file already seen under another name becomes a hard link.
void Roundtrip::add_tree(const Tree& tree, const NativePath& root, bool root_is_copy,
                         std::unordered_map<FileIdentity, std::size_t, FileIdentityHash>& named) {
    for (std::size_t k = 0; k < tree.folders.size(); ++k) {
        const NativePath& folder = tree.folders[k];
        // The empty relative path is the SRC folder itself. When DEST is its copy, it takes over
        // the element prepare put in front, so DEST is not listed twice.
        if (folder.empty() && root_is_copy) {
            folders_.front() = {tree.root, root, tree.folder_metadata[k]};
        } else {
            folders_.push_back({join(tree.root, folder), join(root, folder), tree.folder_metadata[k]});
        }
    }
    for (const auto& file : tree.files) {
        const NativePath target = join(root, file.relative);
        if (file.metadata.link_count != 1) { // several names, or a count the listing did not give
            // Maps the identity to the index the entry is about to get. With five entries present,
            // a new file is noted as 5 and the push_back below puts it there; nothing may be added
            // to entries_ in between. For a known identity try_emplace changes nothing and yields
            // the earlier index.
            const auto [seen, added] = named.try_emplace(file.metadata.identity, entries_.size());
            if (!added) {
                hard_links_.push_back({file.path, target, seen->second, file.metadata});
                // No entry is made and no bytes are counted, since the file's contents belong to
                // the entry seen first.
                continue;
            }
        }
        entries_.push_back({file.path, target, file.size, is_pe_name(file.relative), file.metadata});
        total_bytes_ += file.size;
    }
    for (const auto& link : tree.links) {
        symbolic_links_.push_back({link.path, join(root, link.relative), link.target, link.metadata});
    }
}

void Roundtrip::pack() {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries_.size());
    for (const auto& entry : entries_) {
        // Sizes keep the order of entries_, so step.first and step.count are positions in that
        // list.
        sizes.push_back(entry.size);
    }
    Progress progress("pack", entries_.size(), total_bytes_);
    const Stopwatch clock;
    for (const auto& step : plan_steps(sizes, limits)) {
        if (step.large) {
            pack_large(step.first);
        } else {
            pack_batch(step);
        }
        progress.advance(step.count, step.bytes);
    }
    pack_seconds_ = clock.seconds();
    progress.finish();
    // Duplicates are assigned only after the last batch, when it is settled whether each first
    // copy was stored. A first copy can be known to the table and still fail: pack_large leaves it
    // at FILE_NOT_READ if the file changed between its two reads, and its duplicates are then
    // reported here.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (entry.status != FILE_DUPLICATE) {
            continue;
        }
        const Entry& first = entries_[static_cast<std::size_t>(entry.first)];
        if (first.status == FILE_STORED || first.status == FILE_STORED_FILTERED) {
            // Listed with the batch that holds the bytes, so write needs just one batch's buffer
            // at a time.
            batches_[first.batch].copies.push_back(i);
        } else {
            fail(entry.source, "not written: its first copy " + shell_quoted(first.source) + " could not be packed");
        }
    }
}

// Builds parallel arrays for one library call: position k means the same file in each. Positions
// are not entry numbers, because a rejected name leaves a gap. With entries 10 to 13 and a bad
// name at 12, members is 10, 11, 13 and k = 2 stands for entry 13.
void Roundtrip::pack_batch(const Step& step) {
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    for (std::size_t i = step.first; i < step.first + step.count; ++i) {
        if (!paths.add(entries_[i].source)) {
            // The entry keeps its initial FILE_NOT_READ, so no later step looks for its bytes.
            fail(entries_[i].source, "the name is not valid UTF-8; the library cannot open it");
            continue;
        }
        members.push_back(i);
        sizes.push_back(static_cast<std::uint32_t>(entries_[i].size));
        // The id is the entry's index, so duplicate_of comes back as an index into entries_ even
        // when the first copy was packed in an earlier batch.
        ids.push_back(static_cast<std::int32_t>(i));
        filters.push_back(entries_[i].pe_image ? 1 : 0);
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    std::vector<std::uint8_t> lookups(count, 1);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicate_of(count);
    std::vector<std::uint8_t> status(count);
    Batch batch;
    // The memory is left uninitialised, as the library fills it. A step made up of empty files has
    // zero bytes and still gets a buffer of one. Rejected names are included in step.bytes, so the
    // buffer can be larger than needed.
    batch.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint64_t>(step.bytes, 1));
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), filters.data(), count,
                                    table_, batch.bytes.get(), step.bytes, crcs.data(), duplicate_of.data(),
                                    status.data());
    take_batch_results(members, status, crcs, duplicate_of, std::move(batch));
}

// Reads a new file twice: once streamed, to check it against the table without holding it in
// memory, then whole into a batch. A duplicate costs just the first read and makes no batch.
void Roundtrip::pack_large(std::size_t index) {
    Entry& entry = entries_[index];
    // Must come before the cast to 32 bits below, which would turn a size of 4 GiB + 10 into 10.
    if (entry.size > largest_batch_file) {
        fail(entry.source, "larger than a batch file may be (4 GiB - 1 bytes)");
        return;
    }
    PathBatch path;
    if (!path.add(entry.source)) {
        fail(entry.source, "the name is not valid UTF-8; the library cannot open it");
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    const auto id = static_cast<std::int32_t>(index);
    // The result 1 means the contents are known, and first then names the entry that holds them.
    // The CRC-32 is kept because write_files has the library verify the duplicate with it.
    if (check_large_file_dedup(path.pointers()[0], entry.size, id, table_, &crc, &first) == 1) {
        entry.status = FILE_DUPLICATE;
        entry.crc = crc;
        entry.first = first;
        return;
    }
    // New contents, now registered: read the file in a batch of its own, with
    // no lookup, which would find the file itself.
    const auto size = static_cast<std::uint32_t>(entry.size);
    const std::uint8_t filter = entry.pe_image ? 1 : 0;
    std::vector<std::uint32_t> crcs(1);
    std::vector<std::int32_t> duplicate_of(1);
    std::vector<std::uint8_t> status(1);
    Batch batch;
    batch.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    batch.packed = batch_read_files(path.pointers(), &size, &id, nullptr, &filter, 1, nullptr, batch.bytes.get(), size,
                                    crcs.data(), duplicate_of.data(), status.data());
    // The CRC-32 of the streamed read must match that of the second read, or the table would vouch
    // for contents the batch does not hold. A file that could not be read is let through, so that
    // take_batch_results reports it with the fitting message.
    if (status[0] != FILE_NOT_READ && crcs[0] != crc) {
        fail(entry.source, "changed while it was being packed");
        return;
    }
    take_batch_results({index}, status, crcs, duplicate_of, std::move(batch));
}

// Copies the library's answers into the entries and rebuilds the offsets, which the call does not
// return. Stored files lie back to back in member order; duplicates and unread files take no room.
// With sizes 100, 50 and 30, the second a duplicate, the offsets are 0 and 100 and the total is
// 130.
void Roundtrip::take_batch_results(const std::vector<std::size_t>& members, const std::vector<std::uint8_t>& status,
                                   const std::vector<std::uint32_t>& crcs,
                                   const std::vector<std::int32_t>& duplicate_of, Batch&& batch) {
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        Entry& entry = entries_[members[k]];
        entry.status = status[k];
        entry.crc = crcs[k];
        if (status[k] == FILE_NOT_READ) {
            fail(entry.source, "cannot be read whole (missing, unreadable, or shorter than when listed)");
        } else if (status[k] == FILE_DUPLICATE) {
            entry.first = duplicate_of[k];
        } else {
            // The index this batch gets from the push_back at the end; nothing else may be
            // appended to batches_ before that.
            entry.batch = batches_.size();
            entry.offset = offset;
            offset += entry.size;
            batch.stored.push_back(members[k]);
        }
    }
    // The total must equal what the library says it packed. If not, the offsets above do not
    // describe the buffer, so the run is marked as failed.
    if (offset != batch.packed) {
        report_error(command, "batch_read_files packed " + std::to_string(batch.packed) + " bytes, but its statuses"
                              " account for " + std::to_string(offset));
        ++failures_;
    }
    batches_.push_back(std::move(batch));
}

// Relies on folders_ listing parents first, and must run before write, since the files go into
// these folders.
void Roundtrip::make_folders() {
    PathBatch paths;
    for (const auto& folder : folders_) {
        if (!paths.add(folder.target)) {
            fail(folder.target, "the name is not valid UTF-8; the library cannot create it");
        }
    }
    const Stopwatch clock;
    const std::uint32_t handled = batch_create_dirs(paths.pointers(), static_cast<std::uint32_t>(paths.size()));
    folder_seconds_ = clock.seconds();
    // Compared with the names that were accepted, as the rejected ones have been reported already.
    // Whether each folder really exists is left to compare.
    if (handled != paths.size()) {
        report_error(command, "batch_create_dirs handled " + std::to_string(handled) + " of " +
                                  std::to_string(paths.size()) + " folders");
        ++failures_;
    }
}

void Roundtrip::write() {
    // Counts duplicates at full size, because their bytes are written out too, though packed once.
    const auto bytes_of = [&](const Batch& batch) {
        std::uint64_t bytes = 0;
        for (const auto* list : {&batch.stored, &batch.copies}) {
            for (const std::size_t i : *list) {
                bytes += entries_[i].size;
            }
        }
        return bytes;
    };
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& batch : batches_) {
        files += batch.stored.size() + batch.copies.size();
        bytes += bytes_of(batch);
    }
    Progress progress("write", files, bytes);
    const Stopwatch clock;
    for (auto& batch : batches_) {
        // The stored files must go first. Their call decodes filtered slices in place, and the
        // copies are then passed unflagged; in the other order a copy would be checked while its
        // bytes are still encoded and fail its CRC-32.
        write_files(batch, batch.stored, false);
        write_files(batch, batch.copies, true);
        progress.advance(batch.stored.size() + batch.copies.size(), bytes_of(batch));
    }
    write_seconds_ = clock.seconds();
    progress.finish();
}

// Writes `members` from `batch`'s bytes. The first failure ends a call; it is
// reported, and the call is made again for the files not yet known to be
// written, each filtered slice that a run already decoded now passed unflagged.
void Roundtrip::write_files(Batch& batch, const std::vector<std::size_t>& members, bool copies) {
    std::vector<std::size_t> pending;
    PathBatch paths;
    for (const std::size_t i : members) {
        // A name is added to paths and its entry to pending together, or neither is, so names[k]
        // below belongs to pending[k].
        if (paths.add(entries_[i].target)) {
            pending.push_back(i);
        } else {
            fail(entries_[i].target, "the name is not valid UTF-8; the library cannot create it");
        }
    }
    std::vector<std::uint32_t> sizes, crcs;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> filters;
    for (const std::size_t i : pending) {
        const Entry& entry = entries_[i];
        // A duplicate has no offset of its own, so it borrows its first copy's. That copy is in
        // this same batch, because pack listed the duplicate there.
        const Entry& holder = copies ? entries_[static_cast<std::size_t>(entry.first)] : entry;
        sizes.push_back(static_cast<std::uint32_t>(entry.size));
        offsets.push_back(holder.offset);
        crcs.push_back(entry.crc);
        filters.push_back(!copies && entry.status == FILE_STORED_FILTERED ? 1 : 0);
    }
    const vesk_path_char** pointers = paths.pointers();
    // A separate list of the pointers, so that one can be erased after a failure. They come from
    // paths, which therefore has to outlive the loop.
    std::vector<const vesk_path_char*> names(pointers, pointers + pending.size());
    // Each turn either ends the loop or removes one file, so there are at most as many calls as
    // files. If the third of five fails, the next call gets the other four, including those before
    // it that may be on disk already.
    while (!pending.empty()) {
        std::int32_t failed = -1;
        std::uint32_t actual = 0;
        const std::int32_t result =
            batch_write_files(names.data(), sizes.data(), offsets.data(), crcs.data(), filters.data(),
                              static_cast<std::uint32_t>(pending.size()), batch.bytes.get(), &failed, &actual);
        if (result == WRITE_OK) {
            break;
        }
        const auto k = static_cast<std::size_t>(failed);
        // Without a valid position there is no file to drop, and the same call would be repeated
        // forever. All pending files count as failed, and clearing the list keeps the loop at the
        // end from marking them written.
        if (failed < 0 || k >= pending.size()) {
            report_error(command, "batch_write_files failed without naming a file");
            failures_ += pending.size();
            pending.clear();
            break;
        }
        fail(entries_[pending[k]].target, write_failure(result));
        // Position k must leave all six lists, the two here and the four below; missing one would
        // pair the later files with another file's size, offset or name.
        for (auto* column : {&sizes, &crcs}) {
            column->erase(column->begin() + static_cast<std::ptrdiff_t>(k));
        }
        offsets.erase(offsets.begin() + static_cast<std::ptrdiff_t>(k));
        filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(k));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(k));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        for (std::size_t j = 0; j < pending.size(); ++j) {
            // The stored CRC-32 is that of the original bytes, so a match shows that the failed
            // call had already decoded this slice. Leaving the flag set would run the filter's
            // undoing over plain code and spoil it. A slice that does not match is still encoded
            // and keeps its flag.
            if (filters[j] != 0 && fast_crc32(batch.bytes.get() + offsets[j], sizes[j], 0) == crcs[j]) {
                filters[j] = 0;
            }
        }
    }
    // What is left here was covered by the call that returned WRITE_OK.
    for (const std::size_t i : pending) {
        entries_[i].written = true;
        written_bytes_ += entries_[i].size;
    }
}

// Runs after write, because a hard link needs the file it names to exist.
void Roundtrip::make_links() {
    const Stopwatch clock;
    for (auto& link : hard_links_) {
        const Entry& first = entries_[link.first];
        std::string problem;
        // Reported for each name separately, so the user sees every path missing from DEST, not
        // just the first.
        if (!first.written) {
            fail(link.target, "not linked: the file it names, " + shell_quoted(first.target) + ", was not written");
        } else if (!make_hard_link(first.target, link.target, problem)) {
            fail(link.target, "cannot be made a hard link of " + shell_quoted(first.target) + ": " + problem);
        } else {
            link.made = true;
        }
    }
    for (auto& link : symbolic_links_) {
        std::string problem;
        if (!make_symbolic_link(link.holds, link.target, problem)) {
            fail(link.source, "a symbolic link, not recreated: " + problem);
        } else {
            link.made = true;
        }
    }
    link_seconds_ = clock.seconds();
}

// After every file and link is in place: the times of folders change with
// each entry made in them, so those come last, deepest first.
void Roundtrip::restore() {
    const Stopwatch clock;
    // Counts the successes for the summary; a failure is reported and the rest still get their
    // metadata.
    const auto set = [this](const NativePath& path, const FileMetadata& metadata, bool link) {
        std::string problem;
        if (restore_metadata(path, metadata, link, problem)) {
            ++restored_;
        } else {
            fail(path, problem);
        }
    };
    // Hard links need no turn of their own: all names of a file share one set of times and
    // permissions, so setting them through the first name covers the others.
    for (const auto& entry : entries_) {
        if (entry.written) {
            set(entry.target, entry.metadata, false);
        }
    }
    for (const auto& link : symbolic_links_) {
        if (link.made) {
            set(link.target, link.metadata, true);
        }
    }
    // Parents come first in folders_, so walking it backwards gives DEST/a/b, then DEST/a, then
    // DEST. The order also matters for permissions: a parent that loses its search permission on
    // restoring would put the folders below it out of reach.
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        std::error_code missing; // a folder not made is reported by compare
        if (folder->metadata && fs::is_directory(folder->target, missing)) {
            set(folder->target, *folder->metadata, false);
        }
    }
    restore_seconds_ = clock.seconds();
}

/// Whether `target`'s restored metadata is the source's; reports any difference.
bool Roundtrip::metadata_came_back(const NativePath& target, const FileMetadata& source, bool link) {
    // Read back from disk, so the check covers what the file system really kept, not what restore
    // asked for.
    FileMetadata copy;
    std::string problem;
    if (!read_kept_metadata(target, copy, problem)) {
        fail(target, "cannot read its metadata: " + problem);
        return false;
    }
    if (!same_metadata(source, copy, link)) {
        // One message per path: if time and permissions both differ, the time is named.
        fail(target, copy.modified != source.modified ? "its modification time differs from the source's"
                                                      : std::string("its ") + permissions_name +
                                                            " differ from the source's");
        return false;
    }
    return true;
}

void Roundtrip::compare() {
    Progress progress("compare", entries_.size(), written_bytes_);
    const Stopwatch clock;
    // Remembers which files passed, because the hard links are judged afterwards by the file they
    // name.
    std::vector<std::uint8_t> entry_identical(entries_.size(), 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if (!entry.written) {
            continue;
        }
        std::string error;
        // Reads the source again, so a source file changed after packing shows up as a difference
        // here.
        switch (compare_files(entry.source, entry.target, error)) {
        case Sameness::same:
            // Equal bytes are not enough: the entry counts as identical only if its time and
            // permissions came back too.
            if (metadata_came_back(entry.target, entry.metadata, false)) {
                entry_identical[i] = 1;
                ++identical_;
            }
            break;
        case Sameness::different:
            fail(entry.target, "differs from " + shell_quoted(entry.source));
            break;
        case Sameness::unreadable:
            report_error(command, "cannot compare: " + error);
            ++failures_;
            break;
        }
        compared_bytes_ += entry.size;
        progress.advance(1, entry.size);
    }
    for (const auto& link : hard_links_) {
        // In both cases the problem was reported earlier. The link is not counted as identical,
        // which keeps the summary from calling the run complete.
        if (!link.made || entry_identical[link.first] == 0) {
            continue;
        }
        FileMetadata copy, first;
        std::string problem;
        if (!read_metadata(link.target, copy, problem) ||
            !read_metadata(entries_[link.first].target, first, problem)) {
            // Sharing one identity with the first name is the whole test. Both names then lead to
            // the same file, whose contents and metadata were compared above.
            fail(link.target, "cannot read its metadata: " + problem);
        } else if (copy.identity != first.identity) {
            fail(link.target, "is not a hard link of " + shell_quoted(entries_[link.first].target));
        } else {
            ++identical_;
        }
    }
    for (const auto& link : symbolic_links_) {
        NativePath holds;
        std::string problem;
        if (!link.made) {
            continue;
        }
        if (!read_link(link.target, holds, problem)) {
            // Compares the text of the link, not what it leads to, so a link whose target does not
            // exist can still pass.
            fail(link.target, "cannot read the symbolic link: " + problem);
        } else if (holds != link.holds) {
            fail(link.target, "the symbolic link holds " + shell_quoted(holds) + ", not " + shell_quoted(link.holds));
        } else if (metadata_came_back(link.target, link.metadata, true)) {
            ++links_identical_;
        }
    }
    for (const auto& folder : folders_) {
        std::error_code error;
        if (!fs::is_directory(folder.target, error)) {
            // DEST holding several sources has no metadata to compare, so for it being a folder is
            // enough.
            fail(folder.target, "the folder was not created");
        } else if (!folder.metadata || metadata_came_back(folder.target, *folder.metadata, false)) {
            ++folders_found_;
        }
    }
    compare_seconds_ = clock.seconds();
    progress.finish();
}

// Prints the totals and returns the exit code. It only reads the fields, so it has to come last.
int Roundtrip::summarise() const {
    std::size_t duplicates = 0, filtered = 0, empty = 0;
    std::uint64_t duplicate_bytes = 0, packed = 0;
    for (const auto& entry : entries_) {
        duplicates += entry.status == FILE_DUPLICATE;
        duplicate_bytes += entry.status == FILE_DUPLICATE ? entry.size : 0;
        filtered += entry.status == FILE_STORED_FILTERED;
        empty += entry.size == 0;
    }
    for (const auto& batch : batches_) {
        packed += batch.packed;
    }
    // Counts names, not distinct files, as identical_ does: three names of one file are one entry
    // and two hard links, so 3.
    const std::size_t files = entries_.size() + hard_links_.size();
    const auto rate = [](std::uint64_t bytes, double seconds) { return megabytes_per_second(bytes, seconds); };
    char line[256];
    // snprintf returns a negative number on failure; taken as zero, it prints nothing for that
    // line.
    const auto put = [&](int length) { print_out(std::string_view(line, static_cast<std::size_t>(std::max(0, length)))); };
    // Goes straight to print_out, since a path may be longer than the fixed line buffer.
    print_out("vesk roundtrip into " + shell_quoted(destination_) + "\n");
    put(std::snprintf(line, sizeof line, "  files       %zu (%s), %zu empty, in %zu folders\n", files,
                      megabytes(total_bytes_).c_str(), empty, folders_.size()));
    put(std::snprintf(line, sizeof line, "  duplicates  %zu files (%s) left out of the packed batches\n", duplicates,
                      megabytes(duplicate_bytes).c_str()));
    put(std::snprintf(line, sizeof line, "  filtered    %zu PE images through the branch filter\n", filtered));
    put(std::snprintf(line, sizeof line, "  packed      %s in %zu batches\n", megabytes(packed).c_str(),
                      batches_.size()));
    put(std::snprintf(line, sizeof line, "  pack        %8.1f MB/s  %7.3f s\n", rate(total_bytes_, pack_seconds_),
                      pack_seconds_));
    put(std::snprintf(line, sizeof line, "  folders     %8zu made   %7.3f s\n", folders_.size(), folder_seconds_));
    put(std::snprintf(line, sizeof line, "  write       %8.1f MB/s  %7.3f s\n", rate(written_bytes_, write_seconds_),
                      write_seconds_));
    std::size_t links_made = 0;
    for (const auto& link : hard_links_) {
        links_made += link.made;
    }
    for (const auto& link : symbolic_links_) {
        links_made += link.made;
    }
    put(std::snprintf(line, sizeof line, "  links       %8zu made   %7.3f s  (of %zu hard, %zu symbolic)\n", links_made,
                      link_seconds_, hard_links_.size(), symbolic_links_.size()));
    put(std::snprintf(line, sizeof line, "  restore     %8zu set    %7.3f s  (modification times, %s)\n", restored_,
                      restore_seconds_, permissions_name));
    put(std::snprintf(line, sizeof line, "  compare     %8.1f MB/s  %7.3f s\n",
                      rate(compared_bytes_, compare_seconds_), compare_seconds_));
    if (skipped_ > 0) {
        put(std::snprintf(line, sizeof line, "  not packed  %zu special files (devices, pipes, sockets)\n", skipped_));
    }
    // The counts are checked as well as the failures, so an item that a step passed over still
    // keeps the run from being called complete.
    const bool complete = failures_ == 0 && identical_ == files && links_identical_ == symbolic_links_.size() &&
                          folders_found_ == folders_.size();
    if (complete) {
        put(std::snprintf(line, sizeof line,
                          "  result      all %zu files, %zu folders and %zu symbolic links came back identical "
                          "(compared: contents, %s, modification times, hard links%s)\n",
                          files, folders_.size(), symbolic_links_.size(), permissions_name,
                          symbolic_links_kept ? ", link targets" : ""));
        return exit_ok;
    }
    put(std::snprintf(line, sizeof line,
                      "  result      %zu of %zu files came back identical; %zu problems reported above\n",
                      identical_, files, failures_));
    return exit_failed;
}

} // namespace

int run_roundtrip(const Arguments& arguments) {
    bool quiet = false;
    const FlagOption options[] = {{"quiet", 'q', &quiet}};
    const CommandLine line = read_command_line(command, arguments, options);
    if (line.outcome == CommandLine::Outcome::usage) {
        return exit_usage;
    }
    if (line.outcome == CommandLine::Outcome::help) {
        print_out(help_text);
        return exit_ok;
    }
    // With two or more operands the last is DEST and at least one SRC remains, which the split
    // below relies on.
    if (line.operands.size() < 2) {
        report_usage_error(command, line.operands.empty() ? "no SRC and DEST given" : "no DEST given");
        return exit_usage;
    }
    if (std::any_of(line.operands.begin(), line.operands.end(), [](const NativePath& name) { return name.empty(); })) {
        report_usage_error(command, "an operand is empty");
        return exit_usage;
    }
    if (quiet) {
        silence_progress();
    }
    const std::vector<NativePath> sources(line.operands.begin(), line.operands.end() - 1);
    Roundtrip run;
    // Tests whether a code is present, not its value, so a code of 0 would end the run as well.
    if (const auto code = run.prepare(sources, line.operands.back())) {
        return *code;
    }
    // Packing reads all sources before make_folders creates anything in DEST. restore follows the
    // links because making them changes the times of their folders, and compare comes after
    // restore because it checks the metadata set there.
    run.pack();
    run.make_folders();
    run.write();
    run.make_links();
    run.restore();
    run.compare();
    return run.summarise();
}

} // namespace vesk::cli
