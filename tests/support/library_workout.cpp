/*
 * Drives the library's file functions through one chain of steps and returns a separate fault for
 * the first step that goes wrong. The arrays of paths, sizes, offsets and CRCs share one index per
 * file and describe the batch for both writing and reading. The order matters: the read needs the
 * files just written, and the large-file check needs the dedup table that the read has filled.
 */
#include "support/library_workout.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vesk_native.h"

namespace vesk::test {
namespace {

/// Enough files for the writer to hand the batch to its pool.
constexpr std::uint32_t workout_files = 20;
constexpr std::uint32_t file_size = 4096;

// Frees the table on every return path of the workout. Copying is deleted because two owners would
// destroy the same table twice.
struct TableOwner {
    DedupTable* table = dedup_create(0);
    TableOwner() = default;
    TableOwner(const TableOwner&) = delete;
    TableOwner& operator=(const TableOwner&) = delete;
    ~TableOwner() { dedup_destroy(table); }
};

} // namespace

WorkoutFault work_out_library(const std::filesystem::path& folder, unsigned seed) {
    TableOwner owner;
    if (owner.table == nullptr) {
        return WorkoutFault::table_not_made;
    }
    const std::filesystem::path leaf = folder / "a" / "b";
    const PathString leaf_path = to_path_string(leaf);
    const vesk_path_char* folders[] = {leaf_path.c_str()};
    // The return value alone is not enough: the folder is also looked up on disk, with its parent
    // `a` made along the way.
    if (batch_create_dirs(folders, 1) != 1 || !std::filesystem::is_directory(leaf)) {
        return WorkoutFault::folders_not_made;
    }

    Bytes buffer = random_bytes(std::size_t{workout_files} * file_size, seed);
    std::vector<PathString> paths;
    std::vector<const vesk_path_char*> path_pointers;
    std::vector<std::uint32_t> sizes(workout_files, file_size);
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    for (std::uint32_t i = 0; i < workout_files; ++i) {
        paths.push_back(to_path_string(leaf / ("f" + std::to_string(i))));
        // The last file is a copy of the first: same slice.
        offsets.push_back(i + 1 == workout_files ? 0 : std::uint64_t{i} * file_size);
        // Taken over the slice just chosen, so the last file has the same CRC as the first.
        crcs.push_back(fast_crc32(buffer.data() + offsets.back(), file_size, 0));
    }
    // Collected only once `paths` has stopped growing. A reallocation moves the strings, and a
    // short one keeps its characters inside itself, so earlier pointers would dangle.
    for (const PathString& path : paths) path_pointers.push_back(path.c_str());
    if (batch_write_files(path_pointers.data(), sizes.data(), offsets.data(), crcs.data(), nullptr, workout_files,
                          buffer.data(), nullptr, nullptr) != WRITE_OK) {
        return WorkoutFault::write_failed;
    }
    for (std::uint32_t i = 0; i < workout_files; ++i) {
        const Bytes expected(buffer.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                             buffer.begin() + static_cast<std::ptrdiff_t>(offsets[i] + file_size));
        if (read_file(leaf / ("f" + std::to_string(i))) != expected) {
            return WorkoutFault::files_differ;
        }
    }

    std::vector<std::int32_t> ids(workout_files);
    // Each id is the file's index, so a duplicate_of of 0 below means the first file.
    for (std::uint32_t i = 0; i < workout_files; ++i) ids[i] = static_cast<std::int32_t>(i);
    const std::vector<std::uint8_t> dedup(workout_files, 1);
    Bytes packed(buffer.size());
    std::vector<std::uint32_t> read_crcs(workout_files);
    std::vector<std::int32_t> duplicate_of(workout_files);
    std::vector<std::uint8_t> status(workout_files);
    const std::uint64_t packed_bytes =
        batch_read_files(path_pointers.data(), sizes.data(), ids.data(), dedup.data(), nullptr, workout_files,
                         owner.table, packed.data(), packed.size(), read_crcs.data(), duplicate_of.data(),
                         status.data());
    // The duplicate adds no bytes, so 19 * 4096 = 77824 are packed, equal to the front of the
    // buffer. Its CRC must still be reported, since all twenty are compared.
    if (packed_bytes != std::uint64_t{workout_files - 1} * file_size || status.back() != FILE_DUPLICATE ||
        duplicate_of.back() != 0 || read_crcs != crcs ||
        !std::equal(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_bytes), buffer.begin())) {
        return WorkoutFault::read_wrong;
    }

    std::uint32_t large_crc = 0;
    std::int32_t large_first = -1;
    // Offers the first file again under the unused id 99. The table already knows its content from
    // the batch read, so the answer must name id 0 and replace the -1.
    if (check_large_file_dedup(path_pointers[0], file_size, 99, owner.table, &large_crc, &large_first) != 1 ||
        large_first != 0 || large_crc != crcs[0]) {
        return WorkoutFault::large_check_wrong;
    }
    return WorkoutFault::none;
}

} // namespace vesk::test
