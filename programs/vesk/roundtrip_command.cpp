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
//  compare  every file of DEST with its source, byte for byte.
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

#include "batches.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "file_io.hpp"
#include "file_tree.hpp"
#include "text_paths.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view command = "roundtrip";
constexpr BatchLimits limits{64u << 20, 4096, 64u << 20};
constexpr std::uint64_t largest_batch_file = 0xFFFFFFFFu;

struct Entry {
    NativePath source;
    NativePath target;
    std::uint64_t size;
    bool pe_image;
    // What packing made of it.
    std::uint8_t status = FILE_NOT_READ;
    std::uint32_t crc = 0;
    std::int32_t first = -1;  // for a duplicate, the entry of its first copy
    std::size_t batch = 0;    // for a stored file, the batch that holds its bytes
    std::uint64_t offset = 0; // and where in that batch's packed bytes
    bool written = false;
};

/// One packed batch: the archive's unit.
struct Batch {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t packed = 0;
    std::vector<std::size_t> stored; // entries whose bytes are here
    std::vector<std::size_t> copies; // duplicates of those entries
};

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
    if (path.size() < 4 || path[path.size() - 4] != '.') {
        return false;
    }
    char extension[3];
    for (std::size_t i = 0; i < 3; ++i) {
        using Unit = std::make_unsigned_t<NativePath::value_type>;
        const auto unit = static_cast<std::uint32_t>(static_cast<Unit>(path[path.size() - 3 + i]));
        const std::uint32_t lower = unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit;
        extension[i] = lower < 0x80 ? static_cast<char>(lower) : '?';
    }
    const std::string_view name(extension, 3);
    return name == "exe" || name == "dll" || name == "sys";
}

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
    const fs::path normal = fs::absolute(folder).lexically_normal();
    return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner), error);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer), error);
    auto mismatch = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return mismatch.first == b.end();
}

class Roundtrip {
public:
    bool prepare(const std::vector<fs::path>& sources, const fs::path& destination);
    void pack();
    void make_folders();
    void write();
    void compare();
    int summarise() const;

private:
    void pack_batch(const Step& step);
    void pack_large(std::size_t index);
    void take_batch_results(const std::vector<std::size_t>& members, const std::vector<std::uint8_t>& status,
                            const std::vector<std::uint32_t>& crcs, const std::vector<std::int32_t>& duplicate_of,
                            Batch&& batch);
    void write_files(Batch& batch, const std::vector<std::size_t>& members, bool copies);
    void fail(const NativePath& path, std::string_view what) {
        report_error(command, path, what);
        ++failures_;
    }

    NativePath destination_;
    std::vector<NativePath> folders_; // in DEST, parents first
    std::vector<Entry> entries_;
    std::vector<Batch> batches_;
    std::uint64_t total_bytes_ = 0;
    std::size_t skipped_ = 0;
    std::size_t failures_ = 0;
    std::size_t identical_ = 0;
    std::size_t folders_found_ = 0;
    DedupTable* table_ = nullptr;
    std::unique_ptr<Table> owned_table_;
    double pack_seconds_ = 0, folder_seconds_ = 0, write_seconds_ = 0, compare_seconds_ = 0;
    std::uint64_t written_bytes_ = 0, compared_bytes_ = 0;
};

bool Roundtrip::prepare(const std::vector<fs::path>& sources, const fs::path& destination) {
    std::error_code error;
    destination_ = destination;
    if (fs::exists(destination, error) &&
        (!fs::is_directory(destination, error) || !fs::is_empty(destination, error))) {
        report_error(command, destination, "exists and is not an empty folder");
        return false;
    }
    std::set<fs::path> names;
    for (const auto& source : sources) {
        if (!fs::is_directory(source, error)) {
            report_error(command, source, "not a folder");
            return false;
        }
        if (lies_within(destination, source)) {
            report_error(command, destination, "lies inside the source " + display(source));
            return false;
        }
        if (sources.size() > 1 && !names.insert(folder_name(source)).second) {
            report_error(command, source, "two sources are named " + display(folder_name(source)) +
                                              "; DEST cannot hold both");
            return false;
        }
    }
    folders_.push_back(destination);
    for (const auto& source : sources) {
        const NativePath root = sources.size() > 1 ? join(destination, folder_name(source)) : destination.native();
        const Tree tree = scan_tree(source, command);
        failures_ += tree.errors;
        skipped_ += tree.skipped;
        for (const auto& folder : tree.folders) {
            if (!folder.empty() || root != destination) {
                folders_.push_back(join(root, folder));
            }
        }
        for (const auto& file : tree.files) {
            entries_.push_back({file.path, join(root, file.relative), file.size, is_pe_name(file.relative)});
        }
        total_bytes_ += tree.total_bytes;
    }
    if (entries_.size() > static_cast<std::size_t>(INT32_MAX)) {
        report_error(command, "too many files for one run");
        return false;
    }
    owned_table_ = std::make_unique<Table>(entries_.size());
    table_ = owned_table_->get();
    if (table_ == nullptr) {
        report_error(command, "out of memory for the duplicate index");
        return false;
    }
    return true;
}

void Roundtrip::pack() {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(entries_.size());
    for (const auto& entry : entries_) {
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
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (entry.status != FILE_DUPLICATE) {
            continue;
        }
        const Entry& first = entries_[static_cast<std::size_t>(entry.first)];
        if (first.status == FILE_STORED || first.status == FILE_STORED_FILTERED) {
            batches_[first.batch].copies.push_back(i);
        } else {
            fail(entry.source, "not written: its first copy " + display(first.source) + " could not be packed");
        }
    }
}

void Roundtrip::pack_batch(const Step& step) {
    PathBatch paths;
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> filters;
    for (std::size_t i = step.first; i < step.first + step.count; ++i) {
        if (!paths.add(entries_[i].source)) {
            fail(entries_[i].source, "the name is not valid UTF-8; the library cannot open it");
            continue;
        }
        members.push_back(i);
        sizes.push_back(static_cast<std::uint32_t>(entries_[i].size));
        ids.push_back(static_cast<std::int32_t>(i));
        filters.push_back(entries_[i].pe_image ? 1 : 0);
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    std::vector<std::uint8_t> lookups(count, 1);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicate_of(count);
    std::vector<std::uint8_t> status(count);
    Batch batch;
    batch.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::uint64_t>(step.bytes, 1));
    batch.packed = batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), filters.data(), count,
                                    table_, batch.bytes.get(), step.bytes, crcs.data(), duplicate_of.data(),
                                    status.data());
    take_batch_results(members, status, crcs, duplicate_of, std::move(batch));
}

void Roundtrip::pack_large(std::size_t index) {
    Entry& entry = entries_[index];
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
    if (status[0] != FILE_NOT_READ && crcs[0] != crc) {
        fail(entry.source, "changed while it was being packed");
        return;
    }
    take_batch_results({index}, status, crcs, duplicate_of, std::move(batch));
}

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
            entry.batch = batches_.size();
            entry.offset = offset;
            offset += entry.size;
            batch.stored.push_back(members[k]);
        }
    }
    if (offset != batch.packed) {
        report_error(command, "batch_read_files packed " + std::to_string(batch.packed) + " bytes, but its statuses"
                              " account for " + std::to_string(offset));
        ++failures_;
    }
    batches_.push_back(std::move(batch));
}

void Roundtrip::make_folders() {
    PathBatch paths;
    for (const auto& folder : folders_) {
        if (!paths.add(folder)) {
            fail(folder, "the name is not valid UTF-8; the library cannot create it");
        }
    }
    const Stopwatch clock;
    const std::uint32_t handled = batch_create_dirs(paths.pointers(), static_cast<std::uint32_t>(paths.size()));
    folder_seconds_ = clock.seconds();
    if (handled != paths.size()) {
        report_error(command, "batch_create_dirs handled " + std::to_string(handled) + " of " +
                                  std::to_string(paths.size()) + " folders");
        ++failures_;
    }
}

void Roundtrip::write() {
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
        const Entry& holder = copies ? entries_[static_cast<std::size_t>(entry.first)] : entry;
        sizes.push_back(static_cast<std::uint32_t>(entry.size));
        offsets.push_back(holder.offset);
        crcs.push_back(entry.crc);
        filters.push_back(!copies && entry.status == FILE_STORED_FILTERED ? 1 : 0);
    }
    const vesk_path_char** pointers = paths.pointers();
    std::vector<const vesk_path_char*> names(pointers, pointers + pending.size());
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
        if (failed < 0 || k >= pending.size()) {
            report_error(command, "batch_write_files failed without naming a file");
            failures_ += pending.size();
            pending.clear();
            break;
        }
        fail(entries_[pending[k]].target, write_failure(result));
        for (auto* column : {&sizes, &crcs}) {
            column->erase(column->begin() + static_cast<std::ptrdiff_t>(k));
        }
        offsets.erase(offsets.begin() + static_cast<std::ptrdiff_t>(k));
        filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(k));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(k));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        for (std::size_t j = 0; j < pending.size(); ++j) {
            if (filters[j] != 0 && fast_crc32(batch.bytes.get() + offsets[j], sizes[j], 0) == crcs[j]) {
                filters[j] = 0;
            }
        }
    }
    for (const std::size_t i : pending) {
        entries_[i].written = true;
        written_bytes_ += entries_[i].size;
    }
}

void Roundtrip::compare() {
    Progress progress("compare", entries_.size(), written_bytes_);
    const Stopwatch clock;
    for (const auto& entry : entries_) {
        if (!entry.written) {
            continue;
        }
        std::string error;
        switch (compare_files(entry.source, entry.target, error)) {
        case Sameness::same:
            ++identical_;
            break;
        case Sameness::different:
            fail(entry.target, "differs from " + display(entry.source));
            break;
        case Sameness::unreadable:
            report_error(command, "cannot compare: " + error);
            ++failures_;
            break;
        }
        compared_bytes_ += entry.size;
        progress.advance(1, entry.size);
    }
    for (const auto& folder : folders_) {
        std::error_code error;
        if (fs::is_directory(folder, error)) {
            ++folders_found_;
        } else {
            fail(folder, "the folder was not created");
        }
    }
    compare_seconds_ = clock.seconds();
    progress.finish();
}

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
    const auto rate = [](std::uint64_t bytes, double seconds) { return megabytes_per_second(bytes, seconds); };
    std::printf("vesk roundtrip into %s\n", display(destination_).c_str());
    std::printf("  files       %zu (%s), %zu empty, in %zu folders\n", entries_.size(),
                megabytes(total_bytes_).c_str(), empty, folders_.size());
    std::printf("  duplicates  %zu files (%s) left out of the packed batches\n", duplicates,
                megabytes(duplicate_bytes).c_str());
    std::printf("  filtered    %zu PE images through the branch filter\n", filtered);
    std::printf("  packed      %s in %zu batches\n", megabytes(packed).c_str(), batches_.size());
    std::printf("  pack        %8.1f MB/s  %7.3f s\n", rate(total_bytes_, pack_seconds_), pack_seconds_);
    std::printf("  folders     %8zu made   %7.3f s\n", folders_.size(), folder_seconds_);
    std::printf("  write       %8.1f MB/s  %7.3f s\n", rate(written_bytes_, write_seconds_), write_seconds_);
    std::printf("  compare     %8.1f MB/s  %7.3f s\n", rate(compared_bytes_, compare_seconds_), compare_seconds_);
    if (skipped_ > 0) {
        std::printf("  not packed  %zu symbolic links or special files (not followed)\n", skipped_);
    }
    const bool complete = failures_ == 0 && identical_ == entries_.size() && folders_found_ == folders_.size();
    if (complete) {
        std::printf("  result      all %zu files and %zu folders came back identical\n", entries_.size(),
                    folders_.size());
        return exit_ok;
    }
    std::printf("  result      %zu of %zu files came back identical; %zu problems reported above\n", identical_,
                entries_.size(), failures_);
    return exit_failed;
}

} // namespace

int run_roundtrip(const Arguments& arguments) {
    if (arguments.size() < 2) {
        report_error(command, "usage: vesk roundtrip SRC... DEST");
        return exit_usage;
    }
    const std::vector<fs::path> sources(arguments.begin(), arguments.end() - 1);
    Roundtrip run;
    if (!run.prepare(sources, arguments.back())) {
        return exit_failed;
    }
    run.pack();
    run.make_folders();
    run.write();
    run.compare();
    return run.summarise();
}

} // namespace vesk::cli
