/*
 * Runs batch_read_files over small files on disk and checks what it packs, which statuses, CRCs
 * and duplicate ids it reports, and what it leaves alone. A typical test creates files through the
 * fixture, describes them as Entry rows, builds a BatchRun that presets the outputs, calls run()
 * and compares the statuses with the expected ones. It then calls expect_consistent, which works
 * out the packed bytes again from the files on disk, so those files must not change in between. A
 * DedupTable is created and destroyed by the test itself and can outlive a batch, which is how
 * registrations are followed from one call to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/pe_builder.hpp"
#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using vesk::test::Bytes;
using vesk::test::PathString;
using vesk::test::TempDir;
using vesk::test::to_path_string;

constexpr std::uint8_t untouched_byte = 0xCD;
// The sentinels mean "the call did not write here". The status one must differ from the FILE_
// codes, because expect_consistent ends its walk at the first entry that still holds it.
constexpr std::uint32_t sentinel_crc = 0x5EA5EA5Eu;
constexpr std::int32_t sentinel_duplicate = 777;
constexpr std::uint8_t sentinel_status = 99;

/// One file of a batch: where it lies, its declared size, and its request flags.
struct Entry {
    std::filesystem::path path;
    // May differ from the real length: a longer file is cut to this size, a shorter one counts as
    // not read.
    std::uint32_t size;
    // The number that later copies report in duplicate_of; it is independent of the entry's
    // position in the batch.
    std::int32_t id = 0;
    // Has an effect only when the call also gets a table.
    std::uint8_t dedup = 0;
    std::uint8_t filter = 0;
};

/// A batch as the caller would hand it over, with every output pre-set to
/// sentinels and a buffer filled with a pattern past anything the call may use.
struct BatchRun {
    std::vector<Entry> entries;
    std::vector<PathString> path_strings;
    // Points into path_strings, so a copied BatchRun would still refer to the strings of the one
    // it was copied from.
    std::vector<const vesk_path_char*> paths;
    std::vector<std::uint32_t> sizes;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> dedup_flags, filter_flags;
    std::vector<std::uint32_t> crcs;
    std::vector<std::int32_t> duplicate_of;
    std::vector<std::uint8_t> status;
    Bytes buffer;
    std::uint64_t packed = 0;

    // The buffer gets 64 guard bytes beyond `capacity`, so an overrun lands in memory the test
    // owns and can inspect. They also keep the buffer non-empty when the capacity is 0.
    BatchRun(std::vector<Entry> batch, std::uint64_t capacity)
        : entries(std::move(batch)), buffer(capacity + 64, untouched_byte) {
        for (const Entry& entry : entries) {
            path_strings.push_back(to_path_string(entry.path));
            sizes.push_back(entry.size);
            ids.push_back(entry.id);
            dedup_flags.push_back(entry.dedup);
            filter_flags.push_back(entry.filter);
        }
        // Pointers are taken only once path_strings is complete: a push_back that reallocates
        // moves the strings, and short ones keep their characters inside the object, so earlier
        // pointers would dangle.
        for (const PathString& path : path_strings) paths.push_back(path.c_str());
        crcs.assign(entries.size(), sentinel_crc);
        duplicate_of.assign(entries.size(), sentinel_duplicate);
        status.assign(entries.size(), sentinel_status);
    }

    // A false argument passes null for that whole flag array, whatever the entries say. The
    // capacity handed over leaves out the 64 guard bytes. Outputs are not reset here, so a second
    // run on the same object would start from the first one's results.
    std::uint64_t run(DedupTable* table, bool pass_dedup_flags = true, bool pass_filter_flags = true) {
        packed = batch_read_files(paths.data(), sizes.data(), ids.data(),
                                  pass_dedup_flags ? dedup_flags.data() : nullptr,
                                  pass_filter_flags ? filter_flags.data() : nullptr,
                                  static_cast<std::uint32_t>(entries.size()), table, buffer.data(),
                                  buffer.size() - 64, crcs.data(), duplicate_of.data(), status.data());
        return packed;
    }
};

/// The first `size` bytes of a file, or nothing when it is shorter or missing.
std::optional<Bytes> disk_prefix(const std::filesystem::path& path, std::uint32_t size) {
    // With an error code, a missing path gives false instead of an exception; a folder is turned
    // away by the same test.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    Bytes bytes = vesk::test::read_file(path);
    if (bytes.size() < size) return std::nullopt;
    bytes.resize(size);
    return bytes;
}

/// What must hold after every call: the packed region is exactly the stored
/// files in order (filtered where the status says so, and decodable), each CRC
/// is that of the bytes as read, and nothing past the laid-out total changed.
void expect_consistent(const BatchRun& batch) {
    Bytes expected_packed;
    // Counts the room given to laid-out entries, including duplicates and unread files that leave
    // nothing in the packed region. With sizes 1000, 20 (missing) and 333 it reaches 1353 while
    // 1333 bytes are packed; the call may have used the 20 bytes between, so they are not checked.
    std::uint64_t laid_out_total = 0;
    for (std::size_t i = 0; i < batch.entries.size(); ++i) {
        SCOPED_TRACE(i);
        const std::uint8_t status = batch.status[i];
        if (status == sentinel_status) break; // not laid out, not reset
        const std::uint32_t size = batch.sizes[i];
        if (status == FILE_NOT_READ) {
            EXPECT_EQ(batch.crcs[i], 0u);
            EXPECT_EQ(batch.duplicate_of[i], -1);
            // FILE_NOT_READ also marks the file that did not fit, and layout ends there. With
            // capacity 179 and sizes 100, 50, 30, the third would reach 180, so it adds nothing to
            // the total. An unreadable file that did fit keeps its room, and the walk goes on.
            if (laid_out_total + size > batch.buffer.size() - 64) break;
            laid_out_total += size;
            continue;
        }
        laid_out_total += size;
        // An empty entry never touches its path, which may not exist. For the others value()
        // throws if the file cannot supply the bytes the status claims were read, and that fails
        // the test.
        Bytes original = size == 0 ? Bytes() : disk_prefix(batch.entries[i].path, size).value();
        EXPECT_EQ(batch.crcs[i], fast_crc32(original.data(), original.size(), 0));
        // A duplicate has its CRC checked like a stored file but adds nothing to the packed bytes,
        // so the next stored file follows directly.
        if (status == FILE_DUPLICATE) {
            EXPECT_GE(batch.duplicate_of[i], 0);
            continue;
        }
        EXPECT_EQ(batch.duplicate_of[i], -1);
        ASSERT_TRUE(status == FILE_STORED || status == FILE_STORED_FILTERED) << int(status);
        if (status == FILE_STORED_FILTERED) {
            Bytes stored(batch.buffer.begin() + static_cast<std::ptrdiff_t>(expected_packed.size()),
                         batch.buffer.begin() + static_cast<std::ptrdiff_t>(expected_packed.size() + size));
            // Direction 0 undoes the filter on a copy, and the result must equal the file. Only
            // then is `original` converted in place with direction 1, since the comparison needs
            // it unfiltered and the packed region needs it filtered.
            EXPECT_EQ(native_pe_bcj(stored.data(), stored.size(), 0), 1);
            EXPECT_EQ(stored, original) << "a filtered file does not decode to what was read";
            EXPECT_EQ(native_pe_bcj(original.data(), original.size(), 1), 1);
        }
        expected_packed.insert(expected_packed.end(), original.begin(), original.end());
    }
    EXPECT_EQ(batch.packed, expected_packed.size());
    // Must come before std::equal, which takes no end for the buffer and would read past it.
    ASSERT_LE(expected_packed.size(), batch.buffer.size());
    EXPECT_TRUE(std::equal(expected_packed.begin(), expected_packed.end(), batch.buffer.begin()));
    // Runs on through the 64 guard bytes, so a write beyond the capacity is caught too.
    for (std::size_t at = laid_out_total; at < batch.buffer.size(); ++at) {
        ASSERT_EQ(batch.buffer[at], untouched_byte) << "written past the laid-out total at " << at;
    }
}

class BatchReadTest : public ::testing::Test {
protected:
    std::filesystem::path make(const std::string& name, const Bytes& contents) {
        const auto path = dir_ / name;
        vesk::test::write_file(path, contents);
        return path;
    }
    TempDir dir_;
};

TEST_F(BatchReadTest, CountZeroWritesNothing) {
    BatchRun batch({}, 16);
    // The input arrays are null, so a call that looked at even one entry would fail; these single
    // outputs show whether anything was written.
    std::uint32_t crc = sentinel_crc;
    std::int32_t duplicate = sentinel_duplicate;
    std::uint8_t status = sentinel_status;
    EXPECT_EQ(batch_read_files(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, batch.buffer.data(), 16,
                               &crc, &duplicate, &status),
              0u);
    EXPECT_EQ(crc, sentinel_crc);
    EXPECT_EQ(duplicate, sentinel_duplicate);
    EXPECT_EQ(status, sentinel_status);
}

TEST_F(BatchReadTest, LayoutStopsAtTheFirstFileThatDoesNotFit) {
    const auto a = make("a", vesk::test::random_bytes(100, 1));
    const auto b = make("b", vesk::test::random_bytes(50, 2));
    const auto c = make("c", vesk::test::random_bytes(30, 3));
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::vector<std::uint8_t> statuses;
    };
    // The sizes are 100, 50 and 30, 180 in all. At capacity 149 the second file would end at 150
    // and stops the layout; the third keeps its sentinel although 100 + 30 would have fitted.
    const std::vector<Case> cases = {
        {"exactly the capacity", 180, {FILE_STORED, FILE_STORED, FILE_STORED}},
        {"one byte short", 179, {FILE_STORED, FILE_STORED, FILE_NOT_READ}},
        {"second does not fit", 149, {FILE_STORED, FILE_NOT_READ, sentinel_status}},
        {"first larger than the capacity", 99, {FILE_NOT_READ, sentinel_status, sentinel_status}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BatchRun batch({{a, 100}, {b, 50}, {c, 30}}, test.capacity);
        batch.run(nullptr);
        EXPECT_EQ(batch.status, test.statuses);
        // expect_consistent stops at the first sentinel status, so the other outputs of entries
        // never reached are checked here.
        for (std::size_t i = 0; i < 3; ++i) {
            if (test.statuses[i] == sentinel_status) {
                EXPECT_EQ(batch.crcs[i], sentinel_crc);
                EXPECT_EQ(batch.duplicate_of[i], sentinel_duplicate);
            }
        }
        expect_consistent(batch);
    }
}

TEST_F(BatchReadTest, ZeroSizeEntriesAreStoredWithoutOpeningTheirPaths) {
    // Neither path exists and the capacity is 0, so FILE_STORED can only come from the size. The
    // CRC-32 of no bytes is 0.
    BatchRun batch({{dir_ / "missing-1", 0}, {dir_ / "missing-2", 0, 1, 1}}, 0);
    EXPECT_EQ(batch.run(nullptr), 0u);
    EXPECT_EQ(batch.status, (std::vector<std::uint8_t>{FILE_STORED, FILE_STORED}));
    EXPECT_EQ(batch.crcs, (std::vector<std::uint32_t>{0, 0}));
    expect_consistent(batch);
}

TEST_F(BatchReadTest, UnreadableFilesAreLeftOutWithoutAGap) {
    const auto first = make("first", vesk::test::random_bytes(1000, 4));
    const auto last = make("last", vesk::test::random_bytes(333, 5));
    const auto shorter = make("shorter", vesk::test::random_bytes(10, 6));
    std::filesystem::create_directory(dir_ / "folder");
    struct Case {
        const char* name;
        std::filesystem::path middle;
    };
    for (const Case& test : std::vector<Case>{{"missing", dir_ / "nothing-here"},
                                              {"a folder", dir_ / "folder"},
                                              {"shorter than its size", shorter}}) {
        SCOPED_TRACE(test.name);
        // The capacity exceeds the 1353 bytes laid out, so FILE_NOT_READ in the middle comes from
        // the read and not from a lack of room.
        BatchRun batch({{first, 1000}, {test.middle, 20}, {last, 333}}, 2000);
        // 1000 + 333: the last file moves down to offset 1000 instead of staying at 1020.
        EXPECT_EQ(batch.run(nullptr), 1333u);
        EXPECT_EQ(batch.status, (std::vector<std::uint8_t>{FILE_STORED, FILE_NOT_READ, FILE_STORED}));
        expect_consistent(batch);
    }
}

TEST_F(BatchReadTest, ALongerFileIsStoredWithItsFirstBytes) {
    const Bytes contents = vesk::test::random_bytes(5000, 7);
    const auto path = make("long", contents);
    BatchRun batch({{path, 1234}}, 4096);
    EXPECT_EQ(batch.run(nullptr), 1234u);
    EXPECT_EQ(batch.status[0], FILE_STORED);
    // The CRC covers the 1234 bytes stored, not the 5000 in the file.
    EXPECT_EQ(batch.crcs[0], fast_crc32(contents.data(), 1234, 0));
    expect_consistent(batch);
}

TEST_F(BatchReadTest, LaterCopiesBecomeDuplicatesOfTheFirst) {
    const Bytes contents = vesk::test::random_bytes(4000, 8);
    const auto one = make("one", contents);
    const auto other = make("other", vesk::test::random_bytes(4000, 9));
    const auto two = make("two", contents);
    const auto three = make("three", contents);
    DedupTable* table = dedup_create(0);
    ASSERT_NE(table, nullptr);
    // The ids differ from the positions, so the expected 5 cannot be mistaken for index 0. `other`
    // has the same size but different contents, so size alone must not make a match. The capacity
    // covers all four files, though only 8000 bytes stay packed.
    BatchRun batch({{one, 4000, 5, 1}, {other, 4000, 6, 1}, {two, 4000, 9, 1}, {three, 4000, 12, 1}}, 16000);
    EXPECT_EQ(batch.run(table), 8000u);
    EXPECT_EQ(batch.status, (std::vector<std::uint8_t>{FILE_STORED, FILE_STORED, FILE_DUPLICATE, FILE_DUPLICATE}));
    // The fourth file names 5, the stored copy, and not 9, which was itself a duplicate.
    EXPECT_EQ(batch.duplicate_of, (std::vector<std::int32_t>{-1, -1, 5, 5}));
    EXPECT_EQ(batch.crcs[2], batch.crcs[0]);
    expect_consistent(batch);
    dedup_destroy(table);
}

TEST_F(BatchReadTest, NoLookupWithoutATableOrWithoutFlags) {
    const Bytes contents = vesk::test::random_bytes(700, 10);
    const auto one = make("one", contents);
    const auto two = make("two", contents);
    DedupTable* table = dedup_create(0);
    ASSERT_NE(table, nullptr);
    for (bool with_table : {false, true}) {
        SCOPED_TRACE(with_table);
        BatchRun batch({{one, 700, 1, 1}, {two, 700, 2, 1}}, 1400);
        // The first pass has flags but no table, the second a table but no flags; both must store
        // the two equal files.
        EXPECT_EQ(batch.run(with_table ? table : nullptr, /*pass_dedup_flags=*/!with_table), 1400u);
        EXPECT_EQ(batch.status, (std::vector<std::uint8_t>{FILE_STORED, FILE_STORED}));
        expect_consistent(batch);
    }
    // Nothing was registered: the contents are new to the table.
    std::uint32_t crc = 0;
    std::int32_t duplicate = 0;
    EXPECT_EQ(check_large_file_dedup(to_path_string(one).c_str(), 700, 3, table, &crc, &duplicate), 0);
    EXPECT_EQ(duplicate, -1);
    dedup_destroy(table);
}

// Files without their flag take the CRC-32 alone, beside flagged ones that are
// fingerprinted in the same call.
TEST_F(BatchReadTest, AFileWithoutItsDedupFlagIsNeitherLookedUpNorRegistered) {
    const Bytes contents = vesk::test::random_bytes(1000, 13);
    const auto one = make("one", contents);
    const auto two = make("two", contents);
    const auto three = make("three", contents);
    DedupTable* table = dedup_create(0);
    ASSERT_NE(table, nullptr);
    // Only the second file is flagged, so it is looked up, found new and registered as 2. The
    // third has the same contents, by then in the table, yet is stored because it does not ask.
    BatchRun batch({{one, 1000, 1, 0}, {two, 1000, 2, 1}, {three, 1000, 3, 0}}, 3000);
    EXPECT_EQ(batch.run(table), 3000u);
    EXPECT_EQ(batch.status, (std::vector<std::uint8_t>{FILE_STORED, FILE_STORED, FILE_STORED}));
    expect_consistent(batch);
    std::uint32_t crc = 0;
    std::int32_t duplicate = 0;
    EXPECT_EQ(check_large_file_dedup(to_path_string(one).c_str(), 1000, 4, table, &crc, &duplicate), 1);
    EXPECT_EQ(duplicate, 2) << "the flagged copy is the one registered";
    dedup_destroy(table);
}

TEST_F(BatchReadTest, RegistrationsCarryAcrossCallsAndTheLargeFilePath) {
    const Bytes contents = vesk::test::random_bytes(3000, 11);
    const auto a = make("a", contents);
    const auto b = make("b", contents);
    std::uint32_t crc = 0;
    std::int32_t duplicate = 0;
    {
        SCOPED_TRACE("an earlier batch registers it");
        DedupTable* table = dedup_create(0);
        BatchRun first({{a, 3000, 40, 1}}, 3000);
        first.run(table);
        BatchRun second({{b, 3000, 41, 1}}, 3000);
        EXPECT_EQ(second.run(table), 0u);
        EXPECT_EQ(second.status[0], FILE_DUPLICATE);
        EXPECT_EQ(second.duplicate_of[0], 40);
        // Still 40: finding `b` as a duplicate did not register it under 41.
        EXPECT_EQ(check_large_file_dedup(to_path_string(b).c_str(), 3000, 42, table, &crc, &duplicate), 1);
        EXPECT_EQ(duplicate, 40);
        dedup_destroy(table);
    }
    {
        SCOPED_TRACE("the large-file path registers it");
        DedupTable* table = dedup_create(0);
        // Returns 0 because the contents are new, and registers them under 50 for the batch that
        // follows.
        EXPECT_EQ(check_large_file_dedup(to_path_string(a).c_str(), 3000, 50, table, &crc, &duplicate), 0);
        BatchRun batch({{b, 3000, 51, 1}}, 3000);
        EXPECT_EQ(batch.run(table), 0u);
        EXPECT_EQ(batch.status[0], FILE_DUPLICATE);
        EXPECT_EQ(batch.duplicate_of[0], 50);
        // Both routes must give the same CRC for the same contents.
        EXPECT_EQ(batch.crcs[0], crc);
        dedup_destroy(table);
    }
}

TEST_F(BatchReadTest, AFileHeldOpenForWritingWithSharingIsStillRead) {
    const Bytes contents = vesk::test::random_bytes(2048, 12);
    const auto path = make("log", contents);
#if defined(_WIN32)
    // On Windows a reader must itself allow shared writing while this handle is open, or its open
    // fails with a sharing violation.
    HANDLE writer = CreateFileW(to_path_string(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
#else
    // POSIX has no sharing modes, so an open writer does not stop a reader.
    const int writer = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
#endif
    BatchRun batch({{path, 2048}}, 2048);
    EXPECT_EQ(batch.run(nullptr), 2048u);
    EXPECT_EQ(batch.status[0], FILE_STORED);
    expect_consistent(batch);
#if defined(_WIN32)
    CloseHandle(writer);
#else
    ::close(writer);
#endif
}

/// Up to `wanted` installed PE images that the filter converts, smallest first.
std::vector<std::filesystem::path> filterable_images(std::size_t wanted) {
    std::vector<std::pair<std::uintmax_t, std::filesystem::path>> by_size;
    for (const auto& path : vesk::test::installed_pe_files()) {
        by_size.emplace_back(std::filesystem::file_size(path), path);
    }
    // Pairs order by size, then by path, so equal sizes still give a repeatable choice.
    std::sort(by_size.begin(), by_size.end());
    std::vector<std::filesystem::path> chosen;
    for (const auto& [size, path] : by_size) {
        if (chosen.size() == wanted) break;
        // Accepts 4096 bytes up to 4 MiB, both included. The result can hold fewer than `wanted`
        // or be empty, so callers check it.
        if (size < 4096 || size > (4u << 20)) continue;
        Bytes image = vesk::test::read_file(path);
        // Converts only the copy in memory; the installed file is not changed.
        if (native_pe_bcj(image.data(), image.size(), 1) == 1) chosen.push_back(path);
    }
    return chosen;
}

TEST_F(BatchReadTest, PeImagesAreFilteredOnRequestAndNothingElseIs) {
    const auto images = filterable_images(3);
    ASSERT_FALSE(images.empty()) << "no installed PE image to test with";
    // Code with calls in it, but not a PE image.
    Bytes not_pe = vesk::test::random_bytes(3000, 13);
    // 0xE8 is the x86 opcode of a near call, placed at offsets 0, 37, 74 and so on.
    for (std::size_t at = 0; at < not_pe.size(); at += 37) not_pe[at] = 0xE8;
    const auto plain = make("plain.bin", not_pe);
    // A code section over the headers, with a call whose displacement is e_lfanew:
    // converting it could not be undone, so the file is stored as it is.
    vesk::test::PeImage over_headers;
    over_headers.sections.push_back({".text", 0, 0x200, 0, vesk::test::scn_mem_execute, Bytes(0x200, 0x90)});
    Bytes unsafe_image = over_headers.build();
    // The opcode takes one byte, so its four-byte operand covers 0x3C to 0x3F, where the DOS
    // header keeps e_lfanew.
    unsafe_image[0x3B] = 0xE8;
    const auto unsafe = make("unsafe.exe", unsafe_image);

    std::vector<Entry> entries = {{plain, 3000, 1, 0, 1}, {dir_ / "missing.dll", 10, 2, 0, 1}, {unsafe, 0, 3, 0, 1}};
    // Replaces the 0 given above; an entry of size 0 would be stored without being opened and
    // would test nothing.
    entries[2].size = static_cast<std::uint32_t>(std::filesystem::file_size(unsafe));
    // 3000 for plain.bin and 10 for the missing file, which needs room in the layout even though
    // it is never read. With the image sizes added below, the batch fits exactly.
    std::uint64_t capacity = 3010 + entries[2].size;
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto size = static_cast<std::uint32_t>(std::filesystem::file_size(images[k]));
        entries.push_back({images[k], size, static_cast<std::int32_t>(10 + k), 0, 1});
        capacity += size;
    }
    BatchRun batch(entries, capacity);
    batch.run(nullptr);
    EXPECT_EQ(batch.status[0], FILE_STORED);
    EXPECT_EQ(batch.status[1], FILE_NOT_READ);
    EXPECT_EQ(batch.status[2], FILE_STORED);
    for (std::size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE(images[k].string());
        // The images follow the three fixed entries, hence 3 + k.
        EXPECT_EQ(batch.status[3 + k], FILE_STORED_FILTERED);
    }
    expect_consistent(batch);
}

TEST_F(BatchReadTest, WithoutFilterFlagsAPeImageIsStoredAsRead) {
    const auto images = filterable_images(1);
    ASSERT_FALSE(images.empty());
    const auto size = static_cast<std::uint32_t>(std::filesystem::file_size(images[0]));
    // The entry asks for the filter and the image is one the filter converts, so FILE_STORED below
    // can only come from the null flag array.
    BatchRun batch({{images[0], size, 0, 0, 1}}, size);
    EXPECT_EQ(batch.run(nullptr, true, /*pass_filter_flags=*/false), size);
    EXPECT_EQ(batch.status[0], FILE_STORED);
    expect_consistent(batch);
}

} // namespace
