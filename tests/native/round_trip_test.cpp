// The library's whole road: a folder of real files packed with batch_read_files
// (dedup and the PE filter on), written back with batch_write_files, and
// compared byte for byte with the originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"
#include "support/write_batch.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::Bytes;
using vesk::test::PathString;
using vesk::test::TempDir;
using vesk::test::to_path_string;
using vesk::test::WriteBatch;

// Stored files lie back to back in one buffer, in input order, while duplicates take no room and
// name the id of their first copy. The test rebuilds each offset from the sizes and statuses,
// writes the stored files, then writes the duplicates from the same buffer. That order is
// required, because a filtered slice holds the original bytes only after the first write has
// decoded it.
TEST(RoundTrip, AFolderOfRealFilesComesBackByteForByte) {
    TempDir source, destination;
    // Real PE images (each twice, so dedup has work), plus files of our own.
    std::vector<fs::path> images = vesk::test::installed_pe_files();
    // Together with the cap of 24 images below, this keeps the image data, at two copies each,
    // within 96 MiB.
    std::erase_if(images, [](const fs::path& path) { return fs::file_size(path) > (2u << 20); });
    ASSERT_FALSE(images.empty()) << "no installed PE image to test with";
    images.resize(std::min<std::size_t>(images.size(), 24));
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Bytes image = vesk::test::read_file(images[i]);
        for (const char* copy : {"a", "b"}) {
            files.push_back(source / (std::to_string(i) + copy + ".dll"));
            vesk::test::write_file(files.back(), image);
        }
    }
    // Sizes run from 0 to 9000 bytes, so an empty file makes the trip too, and no two of these
    // files can be duplicates of each other.
    for (std::uint32_t i = 0; i < 10; ++i) {
        files.push_back(source / ("data" + std::to_string(i) + ".bin"));
        vesk::test::write_file(files.back(), vesk::test::random_bytes(1000 * i, i));
    }

    const auto count = static_cast<std::uint32_t>(files.size());
    std::vector<PathString> path_strings;
    std::vector<const vesk_path_char*> paths;
    std::vector<std::uint32_t> sizes;
    std::uint64_t capacity = 0;
    for (const auto& file : files) {
        path_strings.push_back(to_path_string(file));
        sizes.push_back(static_cast<std::uint32_t>(fs::file_size(file)));
        // Duplicates are counted as well, so the buffer would suffice even if nothing were
        // deduplicated.
        capacity += sizes.back();
    }
    // Pointers are taken only once path_strings has stopped growing, since a reallocation could
    // leave earlier ones dangling.
    for (const auto& path : path_strings) paths.push_back(path.c_str());
    std::vector<std::int32_t> ids(count);
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i);
    const std::vector<std::uint8_t> all_on(count, 1);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicate_of(count);
    std::vector<std::uint8_t> status(count);
    Bytes buffer(capacity);

    DedupTable* table = dedup_create(0);
    ASSERT_NE(table, nullptr);
    const std::uint64_t packed = batch_read_files(paths.data(), sizes.data(), ids.data(), all_on.data(), all_on.data(),
                                                  count, table, buffer.data(), capacity, crcs.data(),
                                                  duplicate_of.data(), status.data());
    // The table is no longer needed: the later steps use only the buffer and the result arrays.
    dedup_destroy(table);

    // The stored files first: their slices are decoded in place as they are written.
    WriteBatch stored(std::move(buffer));
    std::map<std::int32_t, std::uint64_t> offset_of;
    std::uint64_t offset = 0;
    int filtered = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(files[i].string());
        ASSERT_NE(status[i], FILE_NOT_READ);
        // The offset stays put for a duplicate. With sizes 100, 100 (a duplicate) and 50, the
        // stored slices start at 0 and 100, and packed is 150.
        if (status[i] == FILE_DUPLICATE) continue;
        offset_of[ids[i]] = offset;
        filtered += status[i] == FILE_STORED_FILTERED;
        stored.add_slice(destination / files[i].filename(), offset, sizes[i], crcs[i],
                         status[i] == FILE_STORED_FILTERED);
        offset += sizes[i];
    }
    EXPECT_EQ(offset, packed);
    // Without at least one filtered file, the decoding step would go untested.
    EXPECT_GT(filtered, 0);
    // At most ten of these are the data files, so at least six distinct images must have been
    // found.
    ASSERT_GE(stored.size(), 16u) << "the pool path should carry the stored files";
    const auto stored_outcome = stored.write();
    ASSERT_EQ(stored_outcome.result, WRITE_OK) << "file " << stored_outcome.failed_index;

    // Then each duplicate from its first copy's bytes, decoded by now.
    WriteBatch duplicates(std::move(stored.buffer()));
    for (std::uint32_t i = 0; i < count; ++i) {
        if (status[i] != FILE_DUPLICATE) continue;
        // Only stored files are in the map, so this also rejects a duplicate that points to
        // another duplicate.
        ASSERT_EQ(offset_of.count(duplicate_of[i]), 1u);
        // No filter flag is passed, because the bytes are already decoded and must not be decoded
        // again.
        duplicates.add_slice(destination / files[i].filename(), offset_of[duplicate_of[i]], sizes[i], crcs[i]);
    }
    // There may be more, since two installed images can themselves be identical.
    EXPECT_GE(duplicates.size(), images.size()) << "every second copy is a duplicate";
    const auto duplicates_outcome = duplicates.write();
    ASSERT_EQ(duplicates_outcome.result, WRITE_OK) << "file " << duplicates_outcome.failed_index;

    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(vesk::test::read_file(destination / file.filename()), vesk::test::read_file(file));
    }
}

} // namespace
