// Which files of a candidate group are equal.
//
// Confirmed, a group of up to 16 files is compared byte for byte at once: all
// its files are read side by side, a chunk at a time, and split wherever their
// chunks differ, so each is read once and a pair needs no fingerprint. A larger
// group is first split by the library's fingerprints (batch_read_files through
// the thread's buffer for files that fit it, check_large_file_dedup for larger
// ones, one DedupTable sized for the group), and each fingerprint set is then
// compared with its first file, up to 15 files at a time. A fingerprint is not
// proof, and people delete files on this word. With --no-confirm the
// fingerprint sets are the answer.
//
// Every read opens the file again from its held root and checks it against
// what its first read found (Run::reopen). A file that cannot be opened or
// read, that is no longer that file, or whose length is no longer the listed
// one, is reported and leaves its group.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "dedup_table.hpp"
#include "dups/dups.hpp"
#include "file_io.hpp"
#include "os/names.hpp"
#include "path_batch.hpp"
#include "vesk_native.h"

namespace vesk::cli::dups {
namespace {

constexpr std::size_t side_by_side = 16;

/// Reports why `file` could not be read, from its reader or `what`.
void fail_reading(Run& run, std::size_t member, const InputFile& file, std::string_view what) {
    run.fail(member, file.failed() ? std::string_view(file.error()) : what);
}

/// Splits `members` (all of one size, at most buffer_bytes / 4096 of them) into
/// sets of files equal byte for byte, reading all of them side by side. Files
/// that fail are reported and added to `failed`.
std::vector<Group> compared(Run& run, const Group& members, Group& failed) {
    const std::uint64_t size = run.files[members.front()].size;
    const std::size_t chunk = std::max<std::size_t>(4096, buffer_bytes / members.size() / 4096 * 4096);
    std::uint8_t* const buffer = thread_buffer();
    std::vector<std::unique_ptr<InputFile>> files(members.size());
    std::vector<std::vector<std::size_t>> sets(1); // positions in `members`
    for (std::size_t k = 0; k < members.size(); ++k) {
        ListedFile opened;
        if (!run.reopen(members[k], opened)) {
            failed.push_back(members[k]);
            continue;
        }
        files[k] = std::make_unique<InputFile>(opened.stream());
        if (files[k]->is_open()) {
            sets[0].push_back(k);
        } else {
            fail_reading(run, members[k], *files[k], "cannot open");
            failed.push_back(members[k]);
        }
    }
    const auto drop = [&](std::size_t k, std::string_view what) {
        fail_reading(run, members[k], *files[k], what);
        failed.push_back(members[k]);
        files[k].reset();
    };
    const auto close_singles = [&] {
        for (const auto& set : sets) {
            if (set.size() == 1) {
                files[set.front()].reset();
            }
        }
        std::erase_if(sets, [](const std::vector<std::size_t>& set) { return set.size() < 2; });
    };
    close_singles();
    for (std::uint64_t offset = 0; offset < size && !sets.empty();) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - offset));
        std::vector<std::vector<std::size_t>> split;
        for (const auto& set : sets) {
            const std::size_t first_split = split.size();
            for (const std::size_t k : set) {
                std::uint8_t* const bytes = buffer + k * chunk;
                if (files[k]->read(bytes, length) != length) {
                    drop(k, "cannot be read whole: it is shorter than when it was listed");
                    continue;
                }
                auto same = std::find_if(split.begin() + static_cast<std::ptrdiff_t>(first_split), split.end(),
                                         [&](const std::vector<std::size_t>& other) {
                                             return std::memcmp(buffer + other.front() * chunk, bytes, length) == 0;
                                         });
                if (same == split.end()) {
                    split.push_back({k});
                } else {
                    same->push_back(k);
                }
            }
        }
        sets = std::move(split);
        close_singles();
        offset += length;
    }
    for (auto& set : sets) { // a file that grew meanwhile is not the one listed
        std::erase_if(set, [&](std::size_t k) {
            std::uint8_t extra;
            if (files[k]->read(&extra, 1) == 0 && !files[k]->failed()) {
                return false;
            }
            drop(k, "cannot be read whole: it is longer than when it was listed");
            return true;
        });
    }
    close_singles();
    std::vector<Group> result;
    for (const auto& set : sets) {
        Group& out = result.emplace_back();
        for (const std::size_t k : set) {
            out.push_back(members[k]);
        }
    }
    return result;
}

/// The file's CRC-32 read whole with the C library; false, reported, when it
/// cannot be read or its length is not the listed one.
bool crc_by_hand(Run& run, std::size_t member, std::uint32_t& crc) {
    ListedFile opened;
    if (!run.reopen(member, opened)) {
        return false;
    }
    InputFile file(opened.stream());
    if (!file.is_open()) {
        fail_reading(run, member, file, "cannot open");
        return false;
    }
    std::uint8_t* const buffer = thread_buffer();
    std::uint64_t total = 0;
    crc = 0;
    while (const std::size_t got = file.read(buffer, buffer_bytes)) {
        crc = fast_crc32(buffer, got, crc);
        total += got;
    }
    if (file.failed() || total != run.files[member].size) {
        fail_reading(run, member, file, "cannot be read whole: its length is not the one listed");
        return false;
    }
    return true;
}

/// Offers one file too large for the buffer to `table`; false when it failed
/// (and was reported). check_large_file_dedup tells a failure only by a CRC of
/// 0, which a real file may also have: that case is read again to tell.
bool fingerprint_large(Run& run, std::size_t member, DedupTable* table, std::int32_t& first) {
    ListedFile opened;
    if (!run.reopen(member, opened)) {
        return false;
    }
    const auto path = to_library_path(opened.library_name());
    if (!path) {
        run.fail(member, "the name is not valid UTF-8; the library cannot open it");
        return false;
    }
    const auto id = static_cast<std::int32_t>(member);
    const std::uint64_t size = run.files[member].size;
    std::uint32_t crc = 0;
    if (check_large_file_dedup(path->c_str(), size, id, table, &crc, &first) == 1 || crc != 0) {
        return true;
    }
    std::uint32_t own_crc = 0;
    if (!crc_by_hand(run, member, own_crc)) {
        return false;
    }
    // Readable now, and truly of CRC 0: asking again tells whether the first
    // call registered it (the table then names the file itself).
    if (own_crc == 0 && check_large_file_dedup(path->c_str(), size, id, table, &crc, &first) == 1) {
        if (first == id) {
            first = -1;
        }
        return true;
    }
    run.fail(member, "cannot be read whole (held by another program, or changed while being read)");
    return false;
}

/// Fingerprints files that fit the buffer, as many a call as fit; marks in
/// `first` the earlier file each repeats, and in `ok` those that were read.
void fingerprint_small(Run& run, const Group& members, DedupTable* table, std::vector<std::int32_t>& first,
                       std::vector<std::uint8_t>& ok) {
    const std::uint64_t size = run.files[members.front()].size;
    // Each file of a call is held open during it, on every thread at once.
    const std::size_t per_call = std::clamp<std::size_t>(files_open_at_once() / std::max(run.threads, 1u), 1,
                                                         static_cast<std::size_t>(buffer_bytes / size));
    for (std::size_t start = 0; start < members.size(); start += per_call) {
        PathBatch paths;
        std::vector<std::size_t> positions;
        std::vector<std::int32_t> ids;
        std::vector<ListedFile> opened(std::min(members.size(), start + per_call) - start);
        for (std::size_t k = start; k < std::min(members.size(), start + per_call); ++k) {
            if (!run.reopen(members[k], opened[k - start])) {
                continue;
            }
            if (paths.add(opened[k - start].library_name())) {
                positions.push_back(k);
                ids.push_back(static_cast<std::int32_t>(members[k]));
            } else {
                run.fail(members[k], "the name is not valid UTF-8; the library cannot open it");
            }
        }
        const auto n = static_cast<std::uint32_t>(positions.size());
        if (n == 0) {
            continue;
        }
        const std::vector<std::uint32_t> sizes(n, static_cast<std::uint32_t>(size));
        const std::vector<std::uint8_t> lookups(n, 1);
        std::vector<std::uint32_t> crcs(n);
        std::vector<std::int32_t> duplicate_of(n);
        std::vector<std::uint8_t> status(n, FILE_NOT_READ);
        batch_read_files(paths.pointers(), sizes.data(), ids.data(), lookups.data(), nullptr, n, table,
                         thread_buffer(), buffer_bytes, crcs.data(), duplicate_of.data(), status.data());
        for (std::uint32_t j = 0; j < n; ++j) {
            if (status[j] == FILE_NOT_READ) {
                run.fail(members[positions[j]], "cannot be read whole");
                continue;
            }
            ok[positions[j]] = 1;
            first[positions[j]] = status[j] == FILE_DUPLICATE ? duplicate_of[j] : -1;
        }
    }
}

/// The sets of files of `members` with equal fingerprints.
std::vector<Group> fingerprinted(Run& run, const Group& members) {
    Table table(members.size());
    if (table.get() == nullptr) {
        throw std::bad_alloc();
    }
    std::vector<std::int32_t> first(members.size(), -1);
    std::vector<std::uint8_t> ok(members.size());
    if (run.files[members.front()].size <= buffer_bytes) {
        fingerprint_small(run, members, table.get(), first, ok);
    } else {
        for (std::size_t k = 0; k < members.size(); ++k) {
            ok[k] = fingerprint_large(run, members[k], table.get(), first[k]);
        }
    }
    std::unordered_map<std::size_t, std::size_t> set_of; // first file -> set
    std::vector<Group> sets;
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (!ok[k]) {
            continue;
        }
        const std::size_t leader = first[k] < 0 ? members[k] : static_cast<std::size_t>(first[k]);
        const auto [place, added] = set_of.try_emplace(leader, sets.size());
        if (added) {
            sets.emplace_back();
        }
        sets[place->second].push_back(members[k]);
    }
    std::erase_if(sets, [](const Group& set) { return set.size() < 2; });
    return sets;
}

/// Confirms a fingerprint set of any size: its first file beside up to 15
/// others at a time. Files that differ from it are confirmed among themselves
/// the same way, in case the set held two contents.
void confirm_set(Run& run, Group set, std::vector<Group>& confirmed) {
    while (set.size() >= 2) {
        const std::size_t leader = set.front();
        Group same{leader};
        Group rest;
        bool leader_ok = true;
        for (std::size_t start = 1; start < set.size(); start += side_by_side - 1) {
            const auto end = set.begin() + static_cast<std::ptrdiff_t>(std::min(set.size(), start + side_by_side - 1));
            Group trial(set.begin() + static_cast<std::ptrdiff_t>(start), end);
            if (!leader_ok) {
                rest.insert(rest.end(), trial.begin(), trial.end());
                continue;
            }
            trial.insert(trial.begin(), leader);
            Group failed;
            const std::vector<Group> sets = compared(run, trial, failed);
            leader_ok = std::find(failed.begin(), failed.end(), leader) == failed.end();
            for (const std::size_t member : trial) {
                const bool with_leader = std::any_of(sets.begin(), sets.end(), [&](const Group& s) {
                    return s.front() == leader && std::find(s.begin(), s.end(), member) != s.end();
                });
                const bool lost = std::find(failed.begin(), failed.end(), member) != failed.end();
                if (member != leader && !lost) {
                    (with_leader ? same : rest).push_back(member);
                }
            }
        }
        if (!leader_ok) { // what matched it so far is compared again without it
            rest.insert(rest.end(), same.begin() + 1, same.end());
        } else if (same.size() >= 2) {
            confirmed.push_back(std::move(same));
        }
        std::sort(rest.begin(), rest.end());
        set = std::move(rest);
    }
}

} // namespace

std::vector<Group> matching_sets(Run& run, const Group& group) {
    if (run.confirm && group.size() <= side_by_side) {
        Group failed;
        return compared(run, group, failed);
    }
    std::vector<Group> sets = fingerprinted(run, group);
    if (!run.confirm) {
        return sets;
    }
    std::vector<Group> confirmed;
    for (auto& set : sets) {
        confirm_set(run, std::move(set), confirmed);
    }
    std::sort(confirmed.begin(), confirmed.end(), [](const Group& a, const Group& b) { return a.front() < b.front(); });
    return confirmed;
}

} // namespace vesk::cli::dups
