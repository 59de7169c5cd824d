// check_large_file_dedup on real files: lengths, ids, failures and sharing, and
// the keyed fingerprint as both paths into one table see it.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "dedup_test_support.hpp"
#include "fingerprint.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vesk::test::Bytes;
using vesk::test::TablePtr;
using vesk::test::used_slots;

// Has to equal the amount the check asks for in one read, because the whole-mebibyte test builds
// its sizes from it: 2 * mebibyte is 2,097,152 bytes, exactly two full reads.
constexpr std::uint32_t mebibyte = 1u << 20;

// Return value and both out-values of one call, kept together so that one EXPECT_EQ covers all
// three. A first registration and a failure both carry result 0 and duplicate_of -1, so only the
// crc tells them apart.
struct Outcome {
    std::int32_t result;
    std::uint32_t crc;
    std::int32_t duplicate_of;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. std::dec is needed after the crc because std::hex stays set on the stream and would
// change how duplicate_of prints.
void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "{result " << o.result << ", crc 0x" << std::hex << o.crc << std::dec << ", duplicate_of "
         << o.duplicate_of << "}";
}

// The size is passed apart from the path, so a test can claim a length the file does not have; the
// table may be null.
Outcome check(const fs::path& path, std::uint64_t size, std::int32_t file_id, DedupTable* table) {
    Outcome o{-9, 0xA5A5A5A5u, 0x5A5A}; // out-values must be overwritten on every call
    // The temporary path string lives until the end of this full expression, so its c_str() stays
    // valid for the whole call.
    o.result = check_large_file_dedup(vesk::test::to_path_string(path).c_str(), size, file_id, table, &o.crc,
                                      &o.duplicate_of);
    return o;
}

// A failing call reports no crc and no earlier id, whatever the out-values held before.
constexpr Outcome failed{0, 0, -1};

std::uint32_t crc_of(const Bytes& bytes) { return fast_crc32(bytes.data(), bytes.size(), 0); }

// GoogleTest builds a new fixture for each test, so folder and table start fresh, ids can be
// reused between tests, and used_slots counts only what the test itself registered.
class LargeFileDedup : public testing::Test {
protected:
    fs::path file(const char* name, const Bytes& bytes) {
        vesk::test::write_file(dir_ / name, bytes);
        return dir_ / name;
    }

    vesk::test::TempDir dir_;
    TablePtr table_ = vesk::test::make_table(0);
};

TEST_F(LargeFileDedup, FirstCallRegistersAndLaterCopiesReportTheFirstId) {
    const Bytes contents = vesk::test::random_bytes(3000, 1);
    const std::uint32_t crc = crc_of(contents);
    EXPECT_EQ(check(file("a", contents), contents.size(), 5, table_.get()), (Outcome{0, crc, -1}));
    EXPECT_EQ(check(file("b", contents), contents.size(), 9, table_.get()), (Outcome{1, crc, 5}));
    EXPECT_EQ(check(file("c", contents), contents.size(), 12, table_.get()), (Outcome{1, crc, 5}));
    // Offering the very file that registered id 5, under the same id, is still a duplicate:
    // contents decide, not path or id.
    EXPECT_EQ(check(dir_ / "a", contents.size(), 5, table_.get()), (Outcome{1, crc, 5}));
    EXPECT_EQ(used_slots(*table_), 1u);

    // Same length as before but other bytes, so a match on size alone would show up here.
    const Bytes other = vesk::test::random_bytes(3000, 2);
    EXPECT_EQ(check(file("d", other), other.size(), 13, table_.get()), (Outcome{0, crc_of(other), -1}));
}

TEST_F(LargeFileDedup, ContentsStoredUnderANegativeIdAreNoDuplicate) {
    const Bytes contents = vesk::test::random_bytes(100, 3);
    const fs::path path = file("n", contents);
    EXPECT_EQ(check(path, contents.size(), -7, table_.get()), (Outcome{0, crc_of(contents), -1}));
    // The entry is found, yet its id is negative and cannot name an earlier copy, so the answer is
    // 0 and -1 rather than 1 and -7.
    EXPECT_EQ(check(path, contents.size(), 4, table_.get()), (Outcome{0, crc_of(contents), -1}));
    EXPECT_EQ(used_slots(*table_), 1u) << "the second call must find the entry, not add one";
}

TEST_F(LargeFileDedup, FailuresResetTheOutValuesAndRegisterNothing) {
    const Bytes contents = vesk::test::random_bytes(1000, 4);
    const fs::path path = file("f", contents);
    const fs::path empty = file("empty", {});
    EXPECT_EQ(check(dir_ / "missing", 1000, 1, table_.get()), failed);
    EXPECT_EQ(check(path, 1000, 1, nullptr), failed);
    EXPECT_EQ(check(path, 0, 1, table_.get()), failed);
    // Here size and file agree on 0 bytes, and it still fails: empty contents are not registered.
    EXPECT_EQ(check(empty, 0, 1, table_.get()), failed);
    EXPECT_EQ(check(path, 1001, 1, table_.get()), failed) << "file shorter than the size";
    EXPECT_EQ(check(path, 999, 1, table_.get()), failed) << "file longer than the size";
    EXPECT_EQ(check(dir_.path(), 1000, 1, table_.get()), failed) << "a folder";
    // An entry left behind by a failed call would make a later good file a duplicate of one that
    // was never taken.
    EXPECT_EQ(used_slots(*table_), 0u);
}

// Every read asks for a whole mebibyte, so reads stop at exactly `size` only when
// the size is a whole number of them; the call then works on those bytes.
TEST_F(LargeFileDedup, ALongerFileIsTakenAsItsFirstBytesOnlyAtAWholeMebibyte) {
    const Bytes contents = vesk::test::random_bytes(2 * mebibyte + 100, 5);
    const fs::path longer = file("longer", contents);
    // After two full reads 99 bytes are still due, but the third read brings 100, so the surplus
    // is noticed.
    EXPECT_EQ(check(longer, 2 * mebibyte + 99, 1, table_.get()), failed);
    // One byte is due after the first read and the second brings a full mebibyte.
    EXPECT_EQ(check(longer, mebibyte + 1, 1, table_.get()), failed);

    const Bytes head(contents.begin(), contents.begin() + 2 * mebibyte);
    // The count is met exactly after the second read, so the last 100 bytes are not looked at and
    // the crc is that of the head alone.
    EXPECT_EQ(check(longer, head.size(), 2, table_.get()), (Outcome{0, crc_of(head), -1}));
    EXPECT_EQ(check(file("head", head), head.size(), 3, table_.get()), (Outcome{1, crc_of(head), 2}));
}

// The streamed fingerprint and the one-pass one meet in the same table, in both
// orders, so a file packed in a batch and one streamed alone are recognised.
TEST_F(LargeFileDedup, StreamedAndOnePassFingerprintsMeetInOneTable) {
    // fingerprint_of is called directly below, so the CRC tables are made ready first.
    vesk::ensure_crc_tables();
    // Larger than two mebibytes, so the streamed side must join three reads, the last of 402,848
    // bytes, and still agree with the single pass.
    const Bytes big = vesk::test::random_bytes(2'500'000, 6);
    // The keys must come from this table; a fingerprint made with another table's keys would not
    // match its entries.
    const vesk::ContentFingerprint big_print = vesk::fingerprint_of(table_->fingerprint_keys, big.data(), big.size());
    EXPECT_EQ(check(file("big", big), big.size(), 21, table_.get()), (Outcome{0, big_print.crc, -1}));
    EXPECT_EQ(vesk::dedup_lookup_or_insert(table_.get(), big_print.size, big_print.crc, big_print.hash, 22), 21);

    const Bytes small = vesk::test::random_bytes(12345, 7);
    const vesk::ContentFingerprint small_print = vesk::fingerprint_of(table_->fingerprint_keys, small.data(), small.size());
    // The reverse order: the one-pass fingerprint goes in first, and -1 means it was inserted and
    // not found. The next check depends on that, hence ASSERT.
    ASSERT_EQ(vesk::dedup_lookup_or_insert(table_.get(), small_print.size, small_print.crc, small_print.hash, 31), -1);
    EXPECT_EQ(check(file("small", small), small.size(), 32, table_.get()), (Outcome{1, small_print.crc, 31}));
}

enum class Route { batch, large };

/// Offers one file to the table by the route given; the id of the earlier copy, or -1.
std::int32_t offer(Route route, const fs::path& path, std::uint32_t size, std::int32_t file_id, DedupTable* table) {
    const auto name = vesk::test::to_path_string(path);
    std::uint32_t crc = 0;
    // Neither -1 nor an id used here, so a call that leaves it untouched cannot pass for a valid
    // answer.
    std::int32_t duplicate_of = -9;
    if (route == Route::large) {
        // The result is dropped because a failure also yields -1; callers learn that a file was
        // registered from a later find or from its slot.
        check_large_file_dedup(name.c_str(), size, file_id, table, &crc, &duplicate_of);
        return duplicate_of;
    }
    const vesk_path_char* paths[] = {name.c_str()};
    const std::uint8_t dedup = 1;
    std::uint8_t status = 0;
    Bytes buffer(size);
    // A batch of one: the addresses of single values serve as arrays of length 1, and the buffer
    // holds exactly this file.
    batch_read_files(paths, &size, &file_id, &dedup, nullptr, 1, table, buffer.data(), buffer.size(), &crc,
                     &duplicate_of, &status);
    return status == FILE_DUPLICATE ? duplicate_of : -1;
}

// The pair was made to collide under the unkeyed fingerprint; now nothing but
// true copies meet, whichever path registers and whichever finds.
TEST_F(LargeFileDedup, TheCraftedPairNeverMeetsAndTrueCopiesAlwaysDoInEveryOrderOfThePaths) {
    const auto [first_bytes, second_bytes] = vesk::test::crafted_pair();
    const fs::path first = file("first", first_bytes), second = file("second", second_bytes),
                   copy = file("copy", first_bytes);
    // Both routes in both roles, since each must find what the other registered.
    const std::pair<Route, Route> orders[] = {
        {Route::batch, Route::batch}, {Route::batch, Route::large}, {Route::large, Route::batch}, {Route::large, Route::large}};
    for (const auto& [earlier, later] : orders) {
        SCOPED_TRACE(std::string(earlier == Route::batch ? "batch" : "large") + " then " +
                     (later == Route::batch ? "batch" : "large"));
        // A new table for each order, so ids 1 to 4 start over and nothing from the previous order
        // can match.
        const TablePtr table = vesk::test::make_table(0);
        ASSERT_EQ(offer(earlier, first, 4096, 1, table.get()), -1);
        // The colliding partner must come out as new, and is registered under id 2; the last offer
        // then finds it by the other role's route, so both directions are covered.
        EXPECT_EQ(offer(later, second, 4096, 2, table.get()), -1);
        EXPECT_EQ(offer(later, copy, 4096, 3, table.get()), 1);
        EXPECT_EQ(offer(earlier, second, 4096, 4, table.get()), 2);
    }
}

TEST_F(LargeFileDedup, TwoTablesPutTheSameFilesInDifferentSlots) {
    std::vector<fs::path> files;
    std::uint32_t seed = 40;
    for (const char* name : {"f0", "f1", "f2", "f3"}) {
        files.push_back(file(name, vesk::test::random_bytes(5000, seed++)));
    }
    const auto slots_in = [&](DedupTable* table) {
        std::vector<std::size_t> slots;
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(offer(Route::large, files[i], 5000, static_cast<std::int32_t>(i), table), -1);
            for (std::size_t slot = 0; slot < vesk::test::slot_count(*table); ++slot) {
                // Ids start at 0, so the used flag is checked too: an unused entry with a zero
                // file_id would otherwise count as file 0.
                if (table->entries[slot].used != 0 && table->entries[slot].file_id == static_cast<std::int32_t>(i)) {
                    slots.push_back(slot);
                }
            }
        }
        return slots;
    };
    const TablePtr other = vesk::test::make_table(0);
    const std::vector<std::size_t> here = slots_in(table_.get()), there = slots_in(other.get());
    // Lists of different lengths would compare unequal for the wrong reason, so both must hold one
    // slot for each file first.
    ASSERT_EQ(here.size(), files.size());
    ASSERT_EQ(there.size(), files.size());
    EXPECT_NE(here, there) << "the same slots in both tables: the key cannot have been drawn";
}

/// A handle such as a log writer keeps: open for writing, letting others read and write.
class SharingWriter {
public:
    SharingWriter(const fs::path& path, const Bytes& bytes) {
#if defined(_WIN32)
        // The sharing flags let others open the file while this handle lives; a reader must in
        // turn allow write sharing, as this handle has write access.
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD done = 0;
        ok_ = handle_ != INVALID_HANDLE_VALUE &&
              WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
#else
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Casting the size to ssize_t keeps the comparison signed, so an error of -1 or a short
        // write leaves ok_ false.
        ok_ = fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
#endif
    }
    ~SharingWriter() {
#if defined(_WIN32)
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    // A copy would close the same handle a second time.
    SharingWriter(const SharingWriter&) = delete;
    SharingWriter& operator=(const SharingWriter&) = delete;
    bool ok() const { return ok_; }

private:
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool ok_ = false;
};

TEST_F(LargeFileDedup, AFileBeingWrittenWithSharingCanBeRead) {
    const Bytes contents = vesk::test::random_bytes(70000, 8);
    // The writer lives to the end of the test, so the check below runs while the file is still
    // open for writing.
    const SharingWriter writer(dir_ / "log", contents);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(check(dir_ / "log", contents.size(), 1, table_.get()), (Outcome{0, crc_of(contents), -1}));
}

TEST_F(LargeFileDedup, AFileHeldByTheBatchWriterCannotBeRead) {
    const Bytes contents = vesk::test::random_bytes(70000, 9);
    const fs::path path = dir_ / "held";
    {
        // The enclosing block ends this writer's life, which releases the file before the last
        // check.
        vesk::platform::File writer = vesk::platform::create_for_write(vesk::test::to_path_string(path).c_str());
        ASSERT_TRUE(writer.is_open());
        const auto put = vesk::platform::write_some(writer, contents.data(), static_cast<std::uint32_t>(contents.size()));
        ASSERT_TRUE(put.ok);
        ASSERT_EQ(put.count, contents.size());
        EXPECT_EQ(check(path, contents.size(), 1, table_.get()), failed);
        EXPECT_EQ(used_slots(*table_), 0u);
    }
    // Result 0 and not 1 also shows that the refused call left no entry for these contents.
    EXPECT_EQ(check(path, contents.size(), 1, table_.get()), (Outcome{0, crc_of(contents), -1})) << "once released";
}

} // namespace
