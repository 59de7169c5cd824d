// vesk dups [--no-confirm] DIR...: groups of files with the same contents.
//
// Only files that share their size with another can repeat one, so only those
// are read. The library fingerprints them into a DedupTable (small files in
// batches, large ones streamed), which names for every repeat the first file of
// its contents. A fingerprint is not proof: before a group is printed each
// member is compared byte for byte with the group's first file, since people
// delete files on this word.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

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

// Finds files of equal contents in three passes over one shared vector of candidates. Listing
// fills it from each folder, fingerprinting drops the files whose size is unique and records for
// each repeat the index of the first file like it, and printing turns those links into groups,
// confirms them and reports the totals. A file is known by its index in that vector throughout, so
// the vector must keep its order and length once fingerprinting has pruned it. A problem with one
// file or folder is reported and counted and the run goes on, but the count decides the exit code.
constexpr std::string_view command = "dups";
constexpr BatchLimits limits{64u << 20, 4096, 8u << 20};

struct Candidate {
    fs::path path;
    std::uint64_t size;
    std::int32_t first = -1; // index of the first file with the same fingerprint
};

struct Options {
    bool confirm = true;
    std::vector<fs::path> folders;
};

// Returns false after reporting a usage error. A lone "-" counts as a folder, and so does whatever
// follows the first "--", even a second "--". The checks use the display text, but the argument
// itself is stored, so the path is not altered by the conversion.
bool parse(const Arguments& arguments, Options& options) {
    bool operands_only = false;
    for (const auto& argument : arguments) {
        const std::string text = display(argument);
        if (!operands_only && text == "--") {
            operands_only = true;
        } else if (!operands_only && text == "--no-confirm") {
            options.confirm = false;
        } else if (!operands_only && text.size() > 1 && text[0] == '-') {
            report_error(command, "unknown option " + text + " (usage: vesk dups [--no-confirm] DIR...)");
            return false;
        } else {
            options.folders.push_back(argument);
        }
    }
    if (options.folders.empty()) {
        report_error(command, "no folder given (usage: vesk dups [--no-confirm] DIR...)");
        return false;
    }
    return true;
}

// Call list() once per folder, then fingerprint() once, and print_groups() only if that returned
// true: the groups are built from the `first` links that fingerprinting leaves in files_.
class DupsRun {
public:
    explicit DupsRun(bool confirm) : confirm_(confirm) {}

    void list(const fs::path& folder);
    bool fingerprint();
    void print_groups();
    // Finding duplicates does not change the code; one counted failure does, even when groups were
    // printed.
    int exit_code() const { return failures_ == 0 ? exit_ok : exit_failed; }

private:
    void fingerprint_batch(const Step& step, DedupTable* table, std::uint8_t* buffer);
    void fingerprint_large(std::size_t index, DedupTable* table);
    std::vector<std::vector<std::size_t>> confirmed(const std::vector<std::size_t>& members);
    bool same_file(std::size_t a, std::size_t b);

    bool confirm_;
    std::vector<Candidate> files_;
    std::size_t failures_ = 0;
    std::unique_ptr<Progress> progress_;
};

// Appends to files_, so overlapping folders can put one file in twice under two indexes. Such
// pairs have equal contents and are left for same_file() to sort out.
void DupsRun::list(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        report_error(command, folder, "not a folder");
        ++failures_;
        return;
    }
    const Tree tree = scan_tree(folder, command);
    failures_ += tree.errors;
    for (const auto& file : tree.files) {
        if (file.size > 0) { // empty files have no contents to repeat
            files_.push_back({folder / file.relative, file.size});
        }
    }
}

bool DupsRun::fingerprint() {
    std::unordered_map<std::uint64_t, std::size_t> per_size;
    for (const auto& file : files_) {
        ++per_size[file.size];
    }
    // Must come before any index is handed out, because it shifts the files that stay. With sizes
    // 10, 7, 10 the middle file goes and the last one becomes index 1.
    std::erase_if(files_, [&](const Candidate& file) { return per_size[file.size] < 2; });
    // Indexes travel through the library as int32 ids, with negative values left free to mean "no
    // first file".
    if (files_.size() > static_cast<std::size_t>(INT32_MAX)) {
        report_error(command, "too many files for one run");
        return false;
    }
    Table table(files_.size());
    if (table.get() == nullptr) {
        report_error(command, "out of memory for the duplicate index");
        return false;
    }
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& file : files_) {
        sizes.push_back(file.size);
        total += file.size;
    }
    const std::vector<Step> steps = plan_steps(sizes, limits);
    // Starts at 1 so that the buffer has a size even when there is no batch step.
    std::uint64_t largest_batch = 1;
    for (const auto& step : steps) {
        if (!step.large) {
            largest_batch = std::max(largest_batch, step.bytes);
        }
    }
    // One buffer serves all batches in turn: only the checksums, statuses and links are looked at,
    // so its bytes may be overwritten by the next batch.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(largest_batch);
    progress_ = std::make_unique<Progress>("reading", files_.size(), total);
    for (const auto& step : steps) {
        if (step.large) {
            fingerprint_large(step.first, table.get());
        } else {
            fingerprint_batch(step, table.get(), buffer.get());
        }
        progress_->advance(step.count, step.bytes);
    }
    progress_->finish();
    return true;
}

void DupsRun::fingerprint_batch(const Step& step, DedupTable* table, std::uint8_t* buffer) {
    PathBatch paths;
    // Maps a position in the batch back to an index in files_, since a skipped name makes the two
    // drift apart. If a step covers 10 to 12 and 11 is skipped, members is {10, 12} and result 1
    // belongs to file 12.
    std::vector<std::size_t> members;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    for (std::size_t i = step.first; i < step.first + step.count; ++i) {
        if (!paths.add(files_[i].path)) {
            report_error(command, files_[i].path, "the name is not valid UTF-8; the library cannot open it");
            ++failures_;
            continue;
        }
        members.push_back(i);
        sizes.push_back(static_cast<std::uint32_t>(files_[i].size));
        // The id is the index in files_, not the position in the batch, so that duplicate_of can
        // point to a file of an earlier step.
        ids.push_back(static_cast<std::int32_t>(i));
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    std::vector<std::uint8_t> lookups(count, 1);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicate_of(count);
    std::vector<std::uint8_t> status(count);
    batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), nullptr, count, table, buffer,
                     step.bytes, crcs.data(), duplicate_of.data(), status.data());
    for (std::uint32_t k = 0; k < count; ++k) {
        if (status[k] == FILE_NOT_READ) {
            report_error(command, files_[members[k]].path, "cannot be read whole");
            ++failures_;
        } else if (status[k] == FILE_DUPLICATE) {
            files_[members[k]].first = duplicate_of[k];
        }
    }
}

void DupsRun::fingerprint_large(std::size_t index, DedupTable* table) {
    Candidate& file = files_[index];
    const auto path = to_library_path(file.path);
    if (!path) {
        report_error(command, file.path, "the name is not valid UTF-8; the library cannot open it");
        ++failures_;
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    if (check_large_file_dedup(path->c_str(), file.size, static_cast<std::int32_t>(index), table, &crc, &first) == 1) {
        file.first = first;
    } else if (crc == 0 && !InputFile(file.path).is_open()) {
        // A CRC-32 of 0 is also a real checksum; only a file that cannot be
        // opened is surely a failure.
        report_error(command, file.path, "cannot be read");
        ++failures_;
    }
}

// On an error equivalent() returns false, so a pair that cannot be checked goes on to be treated
// as two files. Hard links to one file count as the same file.
bool DupsRun::same_file(std::size_t a, std::size_t b) {
    std::error_code error;
    return fs::equivalent(files_[a].path, files_[b].path, error);
}

// Splits one fingerprint group into the sets of files that are equal byte for
// byte (normally one set), leaving out the same file reached twice.
std::vector<std::vector<std::size_t>> DupsRun::confirmed(const std::vector<std::size_t>& members) {
    // Comparing with the front of each set is enough, as byte equality is transitive. For members
    // 2, 5, 9 where only 5 and 9 match, 5 opens a second set, 9 joins it, and {2} is dropped at
    // the end.
    std::vector<std::vector<std::size_t>> sets;
    for (const std::size_t member : members) {
        bool placed = false;
        for (auto& set : sets) {
            if (same_file(set.front(), member)) {
                placed = true;
                break;
            }
            // Without confirmation the first set takes every member that is not the same file as
            // its front, so the fingerprint alone decides.
            if (!confirm_) {
                set.push_back(member);
                placed = true;
                break;
            }
            std::string error;
            const Sameness sameness = compare_files(files_[set.front()].path, files_[member].path, error);
            if (sameness == Sameness::same) {
                set.push_back(member);
                placed = true;
                break;
            }
            if (sameness == Sameness::unreadable) {
                report_error(command, "cannot confirm: " + error);
                ++failures_;
                // Marked as placed though it joins no set; otherwise it would open a set of its
                // own and could be listed with later members.
                placed = true;
                break;
            }
        }
        if (!placed) {
            sets.push_back({member});
        }
    }
    std::erase_if(sets, [](const std::vector<std::size_t>& set) { return set.size() < 2; });
    return sets;
}

void DupsRun::print_groups() {
    std::map<std::int32_t, std::vector<std::size_t>> groups; // by first file, in listing order
    std::uint64_t candidate_bytes = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].first >= 0) {
            auto& group = groups[files_[i].first];
            // The first file carries no link itself, so it is added when its first repeat turns
            // up. Links of -1, -1, 0, 1, 0 give the groups {0, 2, 4} and {1, 3}.
            if (group.empty()) {
                group.push_back(static_cast<std::size_t>(files_[i].first));
                candidate_bytes += files_[i].size;
            }
            group.push_back(i);
            candidate_bytes += files_[i].size;
        }
    }
    Progress progress("confirm", groups.size(), candidate_bytes);
    std::vector<std::vector<std::size_t>> sets;
    for (const auto& [first, members] : groups) {
        // A group may yield no set, one or several, so the summary counts sets, not groups. They
        // are collected first and printed after the progress display has finished.
        for (auto& set : confirmed(members)) {
            sets.push_back(std::move(set));
        }
        progress.advance(1, files_[static_cast<std::size_t>(first)].size * members.size());
    }
    progress.finish();

    std::size_t repeats = 0;
    std::uint64_t wasted = 0;
    for (const auto& set : sets) {
        const std::uint64_t size = files_[set.front()].size;
        std::printf("%zu files of %" PRIu64 " bytes\n", set.size(), size);
        for (const std::size_t member : set) {
            std::printf("%s\n", display(files_[member].path).c_str());
        }
        std::printf("\n");
        repeats += set.size() - 1;
        // One copy is counted as needed: three files of 100 bytes make 2 repeats and 200 bytes
        // wasted.
        wasted += size * (set.size() - 1);
    }
    std::printf("%zu groups, %zu duplicate files, %" PRIu64 " bytes wasted (%s)%s\n", sets.size(), repeats, wasted,
                megabytes(wasted).c_str(), confirm_ ? "" : "; not confirmed byte for byte");
}

} // namespace

int run_dups(const Arguments& arguments) {
    Options options;
    if (!parse(arguments, options)) {
        return exit_usage;
    }
    DupsRun run(options.confirm);
    // A folder that cannot be listed does not stop the others; it shows only in the exit code.
    for (const auto& folder : options.folders) {
        run.list(folder);
    }
    if (!run.fingerprint()) {
        return exit_failed;
    }
    run.print_groups();
    return run.exit_code();
}

} // namespace vesk::cli
