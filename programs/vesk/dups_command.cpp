// vesk dups [--no-confirm] DIR...: groups of files with the same contents.
//
// Only files that share their size with another can repeat one, so only those
// are read, and of those first only the heads: batch_read_files reads just the
// size it is given of a longer file, so one call gives the CRC-32 of the first
// 4 KiB of many files, and a file whose size and head CRC no other file shares
// is dropped. The library then fingerprints the rest into DedupTables (small
// files in batches, large ones streamed), which name for every repeat the first
// file of its contents. Files of different sizes never match, so the files are
// split by size into shards, each with a table of its own on a thread of its
// own. A fingerprint is not proof: before a group is printed each member is
// compared byte for byte with the group's first file, since people delete
// files on this word.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "batches.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "file_io.hpp"
#include "file_tree.hpp"
#include "parallel.hpp"
#include "text_paths.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view command = "dups";
constexpr BatchLimits limits{16u << 20, 4096, 8u << 20};
constexpr std::uint32_t head_bytes = 4096;

struct Candidate {
    NativePath path;
    std::uint64_t size;
    std::int32_t first = -1; // index of the first file with the same fingerprint
};

struct Options {
    bool confirm = true;
    std::vector<fs::path> folders;
};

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

/// Paths and sizes of some of the candidates, in the library's form.
struct BatchArrays {
    PathBatch paths;
    std::vector<std::size_t> members; // candidate indices, in the arrays' order
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
};

class DupsRun {
public:
    explicit DupsRun(bool confirm) : confirm_(confirm), threads_(worker_count()) {}

    void list(const fs::path& folder);
    void find_candidates();
    void print_groups();
    int exit_code() const { return failures_ == 0 ? exit_ok : exit_failed; }

private:
    void keep_shared_sizes();
    void keep_shared_heads();
    void read_heads(const std::size_t* first, std::size_t count, std::vector<std::uint32_t>& crcs,
                    std::vector<std::uint8_t>& readable);
    void fingerprint_shard(const std::vector<std::size_t>& shard, Progress& progress);
    void fingerprint_batch(const std::size_t* first, std::size_t count, std::uint64_t bytes, DedupTable* table,
                           std::uint8_t* buffer);
    void fingerprint_large(std::size_t index, DedupTable* table);
    BatchArrays arrays_for(const std::size_t* first, std::size_t count, bool head_only);
    std::vector<std::vector<std::size_t>> confirmed(const std::vector<std::size_t>& members);
    bool same_file(std::size_t a, std::size_t b) const;
    void fail(const NativePath& path, std::string_view what) {
        report_error(command, path, what);
        ++failures_;
    }

    bool confirm_;
    unsigned threads_;
    std::vector<Candidate> files_;
    std::atomic<std::size_t> failures_{0};
};

void DupsRun::list(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        fail(folder, "not a folder");
        return;
    }
    const Tree tree = scan_tree(folder, command);
    failures_ += tree.errors;
    for (const auto& file : tree.files) {
        if (file.size > 0) { // empty files have no contents to repeat
            files_.push_back({file.path, file.size});
        }
    }
}

void DupsRun::keep_shared_sizes() {
    std::unordered_map<std::uint64_t, std::size_t> per_size;
    for (const auto& file : files_) {
        ++per_size[file.size];
    }
    std::erase_if(files_, [&](const Candidate& file) { return per_size[file.size] < 2; });
}

BatchArrays DupsRun::arrays_for(const std::size_t* first, std::size_t count, bool head_only) {
    BatchArrays arrays;
    for (const std::size_t* index = first; index != first + count; ++index) {
        const Candidate& file = files_[*index];
        if (!arrays.paths.add(file.path)) {
            fail(file.path, "the name is not valid UTF-8; the library cannot open it");
            continue;
        }
        arrays.members.push_back(*index);
        arrays.sizes.push_back(head_only ? head_bytes : static_cast<std::uint32_t>(file.size));
        arrays.ids.push_back(static_cast<std::int32_t>(*index));
    }
    return arrays;
}

// The CRC-32 of the first 4 KiB of each of `count` files longer than that.
void DupsRun::read_heads(const std::size_t* first, std::size_t count, std::vector<std::uint32_t>& crcs,
                         std::vector<std::uint8_t>& readable) {
    BatchArrays arrays = arrays_for(first, count, true);
    const auto n = static_cast<std::uint32_t>(arrays.members.size());
    std::vector<std::uint32_t> head_crcs(n);
    std::vector<std::int32_t> duplicate_of(n);
    std::vector<std::uint8_t> status(n);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{head_bytes} * std::max(n, 1u));
    batch_read_files(arrays.paths.pointers(), arrays.sizes.data(), arrays.ids.data(), nullptr, nullptr, n, nullptr,
                     buffer.get(), std::uint64_t{head_bytes} * n, head_crcs.data(), duplicate_of.data(),
                     status.data());
    for (std::uint32_t k = 0; k < n; ++k) {
        if (status[k] == FILE_NOT_READ) {
            fail(files_[arrays.members[k]].path, "cannot be read");
        } else {
            crcs[arrays.members[k]] = head_crcs[k];
            readable[arrays.members[k]] = 1;
        }
    }
}

void DupsRun::keep_shared_heads() {
    std::vector<std::uint32_t> crcs(files_.size());
    std::vector<std::uint8_t> readable(files_.size());
    std::vector<std::size_t> longer; // the files whose head is not the whole file
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].size > head_bytes) {
            longer.push_back(i);
        } else {
            readable[i] = 1; // the full pass takes it whole
        }
    }
    // Calls of a few dozen to a few hundred files: enough to keep every thread busy.
    const std::size_t per_call = std::clamp<std::size_t>(longer.size() / (4 * threads_), 32, 512);
    Progress progress("heads", longer.size(), std::uint64_t{head_bytes} * longer.size());
    parallel_for((longer.size() + per_call - 1) / per_call, threads_, [&](std::size_t call) {
        const std::size_t count = std::min(per_call, longer.size() - call * per_call);
        read_heads(longer.data() + call * per_call, count, crcs, readable);
        progress.advance(count, std::uint64_t{head_bytes} * count);
    });
    progress.finish();
    // Size and head CRC folded into one key: a collision only keeps a file that
    // the full pass then tells apart.
    std::unordered_map<std::uint64_t, std::size_t> per_key;
    const auto key = [&](std::size_t i) { return files_[i].size * 0x9E3779B97F4A7C15u ^ crcs[i]; };
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (readable[i] != 0) {
            ++per_key[key(i)];
        }
    }
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (readable[i] != 0 && per_key[key(i)] >= 2) {
            kept.push_back(std::move(files_[i]));
        }
    }
    files_ = std::move(kept);
}

void DupsRun::find_candidates() {
    keep_shared_sizes();
    keep_shared_heads();
    keep_shared_sizes();
    if (files_.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("too many files for one run");
    }
    std::vector<std::vector<std::size_t>> shards(threads_);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        shards[(files_[i].size * 0x9E3779B97F4A7C15u >> 32) % threads_].push_back(i);
        total += files_[i].size;
    }
    Progress progress("reading", files_.size(), total);
    parallel_for(shards.size(), threads_, [&](std::size_t s) { fingerprint_shard(shards[s], progress); });
    progress.finish();
}

// One shard's files, in listing order, through a table of its own.
void DupsRun::fingerprint_shard(const std::vector<std::size_t>& shard, Progress& progress) {
    if (shard.empty()) {
        return;
    }
    Table table(shard.size());
    if (table.get() == nullptr) {
        throw std::bad_alloc();
    }
    std::vector<std::uint64_t> sizes;
    for (const std::size_t i : shard) {
        sizes.push_back(files_[i].size);
    }
    const std::vector<Step> steps = plan_steps(sizes, limits);
    std::uint64_t largest = 1;
    for (const auto& step : steps) {
        largest = step.large ? largest : std::max(largest, step.bytes);
    }
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(largest);
    for (const auto& step : steps) {
        if (step.large) {
            fingerprint_large(shard[step.first], table.get());
        } else {
            fingerprint_batch(shard.data() + step.first, step.count, step.bytes, table.get(), buffer.get());
        }
        progress.advance(step.count, step.bytes);
    }
}

void DupsRun::fingerprint_batch(const std::size_t* first, std::size_t count, std::uint64_t bytes, DedupTable* table,
                                std::uint8_t* buffer) {
    BatchArrays arrays = arrays_for(first, count, false);
    const auto n = static_cast<std::uint32_t>(arrays.members.size());
    std::vector<std::uint8_t> lookups(n, 1);
    std::vector<std::uint32_t> crcs(n);
    std::vector<std::int32_t> duplicate_of(n);
    std::vector<std::uint8_t> status(n);
    batch_read_files(arrays.paths.pointers(), arrays.sizes.data(), arrays.ids.data(), lookups.data(), nullptr, n,
                     table, buffer, bytes, crcs.data(), duplicate_of.data(), status.data());
    for (std::uint32_t k = 0; k < n; ++k) {
        if (status[k] == FILE_NOT_READ) {
            fail(files_[arrays.members[k]].path, "cannot be read whole");
        } else if (status[k] == FILE_DUPLICATE) {
            files_[arrays.members[k]].first = duplicate_of[k];
        }
    }
}

void DupsRun::fingerprint_large(std::size_t index, DedupTable* table) {
    Candidate& file = files_[index];
    const auto path = to_library_path(file.path);
    if (!path) {
        fail(file.path, "the name is not valid UTF-8; the library cannot open it");
        return;
    }
    std::uint32_t crc = 0;
    std::int32_t first = -1;
    if (check_large_file_dedup(path->c_str(), file.size, static_cast<std::int32_t>(index), table, &crc, &first) == 1) {
        file.first = first;
    } else if (crc == 0 && !InputFile(file.path).is_open()) {
        // A CRC-32 of 0 is also a real checksum; only a file that cannot be
        // opened is surely a failure.
        fail(file.path, "cannot be read");
    }
}

bool DupsRun::same_file(std::size_t a, std::size_t b) const {
    std::error_code error;
    return fs::equivalent(fs::path(files_[a].path), fs::path(files_[b].path), error);
}

// Splits one fingerprint group into the sets of files that are equal byte for
// byte (normally one set), leaving out the same file reached twice.
std::vector<std::vector<std::size_t>> DupsRun::confirmed(const std::vector<std::size_t>& members) {
    std::vector<std::vector<std::size_t>> sets;
    for (const std::size_t member : members) {
        bool placed = false;
        for (auto& set : sets) {
            if (same_file(set.front(), member)) {
                placed = true;
                break;
            }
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
    std::map<std::int32_t, std::vector<std::size_t>> by_first; // in listing order
    std::uint64_t candidate_bytes = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].first >= 0) {
            auto& group = by_first[files_[i].first];
            if (group.empty()) {
                group.push_back(static_cast<std::size_t>(files_[i].first));
                candidate_bytes += files_[i].size;
            }
            group.push_back(i);
            candidate_bytes += files_[i].size;
        }
    }
    std::vector<std::vector<std::size_t>> groups;
    for (auto& entry : by_first) {
        groups.push_back(std::move(entry.second));
    }
    std::vector<std::vector<std::vector<std::size_t>>> sets(groups.size());
    Progress progress("confirm", groups.size(), candidate_bytes);
    parallel_for(groups.size(), threads_, [&](std::size_t g) {
        sets[g] = confirmed(groups[g]);
        progress.advance(1, files_[groups[g].front()].size * groups[g].size());
    });
    progress.finish();

    std::size_t group_count = 0, repeats = 0;
    std::uint64_t wasted = 0;
    for (const auto& group_sets : sets) {
        for (const auto& set : group_sets) {
            const std::uint64_t size = files_[set.front()].size;
            std::printf("%zu files of %" PRIu64 " bytes\n", set.size(), size);
            for (const std::size_t member : set) {
                std::printf("%s\n", display(files_[member].path).c_str());
            }
            std::printf("\n");
            ++group_count;
            repeats += set.size() - 1;
            wasted += size * (set.size() - 1);
        }
    }
    std::printf("%zu groups, %zu duplicate files, %" PRIu64 " bytes wasted (%s)%s\n", group_count, repeats, wasted,
                megabytes(wasted).c_str(), confirm_ ? "" : "; not confirmed byte for byte");
}

} // namespace

int run_dups(const Arguments& arguments) {
    Options options;
    if (!parse(arguments, options)) {
        return exit_usage;
    }
    DupsRun run(options.confirm);
    for (const auto& folder : options.folders) {
        run.list(folder);
    }
    run.find_candidates();
    run.print_groups();
    return run.exit_code();
}

} // namespace vesk::cli
