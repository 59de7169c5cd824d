// Which files may repeat one another. Only files that share their size with
// another can, so only those are read, and of those only the first 4 KiB,
// a few hundred files a job on the pool's threads. A file whose size and
// head CRC no other file shares is dropped. The head read is each file's
// first: the identity it found tells two names of one file (a hard link, a
// folder given twice or inside another) as one member, kept under the name
// listed first, and every later read is checked against it (Run::reopen).
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "console.hpp"
#include "dups/dups.hpp"
#include "os/files.hpp"
#include "threads.hpp"
#include "vesk_native.h"

namespace vesk::cli::dups {
namespace {

constexpr std::uint32_t head_bytes = 4096;
constexpr std::size_t heads_per_call = 256; // a share of the work for one thread at a time

/// Threads for the rest of the run: about one per 16 MB still to read, 1 to 8.
/// Each file counts 32 KiB more, which is about what opening one costs.
unsigned threads_for(const Run& run, const Group& files) {
    std::uint64_t work = 0;
    for (const std::size_t i : files) {
        work += run.files[i].size + (32u << 10);
    }
    return static_cast<unsigned>(std::clamp<std::uint64_t>(work / 16'000'000, 1, worker_count()));
}

/// A size, and a head CRC or 0.
using Key = std::pair<std::uint64_t, std::uint32_t>;

struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
        return static_cast<std::size_t>(key.first * 0x9E3779B97F4A7C15u ^ key.second);
    }
};

/// The files of `files` whose key some other file of them shares, in order.
template <typename KeyOf>
Group sharing(const Group& files, KeyOf key_of) {
    std::unordered_map<Key, std::size_t, KeyHash> count;
    count.reserve(files.size());
    for (const std::size_t i : files) {
        ++count[key_of(i)];
    }
    Group kept;
    for (const std::size_t i : files) {
        if (count[key_of(i)] > 1) {
            kept.push_back(i);
        }
    }
    return kept;
}

/// The CRC-32 of the first 4 KiB (the whole file, if shorter) of each of the
/// files; `read` marks those that could be read. This is each file's first
/// read: what it finds is what every later read is checked against. Each is
/// read from the descriptor opened, so a head costs one open.
void read_heads(Run& run, const std::size_t* first, std::size_t count, std::vector<std::uint32_t>& crcs,
                std::vector<std::uint8_t>& read) {
    HeldParent parent;
    std::uint8_t bytes[head_bytes];
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = first[k];
        File& file = run.files[i];
        ListedFile opened;
        std::string problem;
        const ListedOpen status =
            open_first_read(opened, parent, run.roots[file.root], file.relative(), file.size,
                            run.first_reads[file.first_read], problem);
        if (status != ListedOpen::opened) {
            run.fail(i, status == ListedOpen::changed ? "changed since it was listed; left out"
                                                      : "cannot open: " + problem);
            continue;
        }
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(file.size, head_bytes));
        std::size_t got = 0;
        if (!read_head(opened, bytes, length, got, problem)) {
            run.fail(i, "cannot be read: " + problem);
        } else if (got != length) {
            run.fail(i, "cannot be read: it is shorter than when it was listed");
        } else {
            crcs[i] = fast_crc32(bytes, got, 0);
            read[i] = 1;
        }
    }
}

/// The files of `files` grouped by size and head CRC; groups of one left out.
std::vector<Group> by_head(Run& run, const Group& files) {
    std::vector<std::uint32_t> crcs(run.files.size());
    std::vector<std::uint8_t> read(run.files.size());
    const std::size_t calls = (files.size() + heads_per_call - 1) / heads_per_call;
    Progress progress("heads", files.size(), std::uint64_t{head_bytes} * files.size());
    parallel_for(calls, run.threads, [&](std::size_t call) {
        const std::size_t count = std::min(heads_per_call, files.size() - call * heads_per_call);
        read_heads(run, files.data() + call * heads_per_call, count, crcs, read);
        progress.advance(count, std::uint64_t{head_bytes} * count);
    });
    progress.finish();
    Group readable;
    std::copy_if(files.begin(), files.end(), std::back_inserter(readable), [&](std::size_t i) { return read[i]; });
    const Group kept = sharing(readable, [&](std::size_t i) { return Key(run.files[i].size, crcs[i]); });
    std::unordered_map<Key, std::size_t, KeyHash> group_of;
    std::vector<Group> groups;
    for (const std::size_t i : kept) {
        const auto [place, added] = group_of.try_emplace(Key(run.files[i].size, crcs[i]), groups.size());
        if (added) {
            groups.emplace_back();
        }
        groups[place->second].push_back(i);
    }
    return groups;
}

/// Leaves in each group one name per file, the first; drops groups of one.
/// A file's identity is the one its first read found.
void one_name_per_file(Run& run, std::vector<Group>& groups) {
    std::unordered_set<FileIdentity, FileIdentityHash> seen;
    for (auto& group : groups) {
        seen.clear();
        Group distinct;
        for (const std::size_t i : group) {
            if (seen.insert(run.first_reads[run.files[i].first_read].identity).second) {
                distinct.push_back(i);
            }
        }
        group = std::move(distinct);
    }
    std::erase_if(groups, [](const Group& group) { return group.size() < 2; });
}

} // namespace

std::uint8_t* thread_buffer() {
    thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);
    return buffer.get();
}

void Run::fail(std::size_t file, std::string_view what) {
    report_error(command, files[file].path, what);
    ++failures;
}

bool Run::reopen(std::size_t file, ListedFile& into) {
    std::string problem;
    const File& listed = files[file];
    const ListedOpen status = into.open(roots[listed.root], listed.relative(), first_reads[listed.first_read], problem);
    if (status == ListedOpen::opened) {
        return true;
    }
    // Another file, a link or a special file in its place is never read.
    fail(file, status == ListedOpen::changed ? "changed since its first read; left out" : "cannot open: " + problem);
    return false;
}

std::vector<Group> candidate_groups(Run& run) {
    Group all(run.files.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
    }
    // Each thread holds the folders on the way to the file it reads: the
    // limit on open files is raised as far as it may be.
    (void)files_open_at_once();
    const Group same_size = sharing(all, [&](std::size_t i) { return Key(run.files[i].size, 0); });
    run.first_reads.resize(same_size.size());
    for (std::size_t k = 0; k < same_size.size(); ++k) {
        run.files[same_size[k]].first_read = k;
    }
    run.threads = threads_for(run, same_size);
    std::vector<Group> groups = by_head(run, same_size);
    one_name_per_file(run, groups);
    return groups;
}

} // namespace vesk::cli::dups
