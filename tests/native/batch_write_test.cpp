// batch_write_files on real files: results and out-values, what is on disk
// after each kind of failure, filtered slices, and batches large enough for the pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch_write.hpp"
#include "platform/platform.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"
#include "support/write_batch.hpp"
#include "vesk_native.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace seams = vesk::platform::test_seams;
using vesk::test::Bytes;
using vesk::test::PathString;
using vesk::test::TempDir;
using vesk::test::to_path_string;
using vesk::test::WriteBatch;
using vesk::test::zlib_crc;

/// Names of the form f<i>.bin (built by appending, which keeps GCC's -Wrestrict quiet).
std::string file_name(std::size_t i) { return std::string("f").append(std::to_string(i)).append(".bin"); }
// The number counts back from the end of the index range: in a batch of 0xFFFFFFFF files, top-1 is
// index 4294967294, the last one, and top-8 is index 4294967287.
std::string top_name(std::uint64_t from_end) { return std::string("top-").append(std::to_string(from_end)); }

/// Turns on a platform seam for as long as it lives.
class Seam {
public:
    using Setter = void (*)(bool) noexcept;
    // The destructor sets the seam to off instead of restoring an earlier state, so two Seams over
    // one setter do not nest: the end of the inner one turns the seam off for the outer one too.
    explicit Seam(Setter set) : set_(set) { set_(true); }
    ~Seam() { set_(false); }
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

private:
    Setter set_;
};

// The out-values start at 7 and 9, which differ from the reset values -1 and 0, so a call that
// returned early without touching them would show. With a count of zero, null arrays and a null
// buffer are allowed, and so are null out-pointers.
TEST(BatchWriteFiles, CountZeroStillResetsTheOutValues) {
    std::int32_t failed_index = 7;
    std::uint32_t actual_crc = 9;
    EXPECT_EQ(batch_write_files(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &failed_index, &actual_crc),
              WRITE_OK);
    EXPECT_EQ(failed_index, -1);
    EXPECT_EQ(actual_crc, 0u);
    EXPECT_EQ(batch_write_files(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr), WRITE_OK);
}

// One case per result. Each runs twice: with out-values, which must be set as
// the case says, and with both out-pointers null.
struct ResultCase {
    const char* name;
    std::int32_t result;
    std::int32_t failed_index;
    // True where a computed CRC-32 was the reason for the failure. In the other cases actual_crc
    // must be 0, even though a file failed.
    bool crc_is_of_the_bad_file;
};

// What one run of a case keeps alive while the batch is written. Members end in reverse order: the
// seam is turned off first, then the held file is closed, then the batch goes. A scene declared
// after its TempDir is gone before the folder's destructor runs, so no handle of the scene is
// still open then.
struct ResultScene {
    WriteBatch batch;
    std::uint32_t bad_crc = 0;
    std::optional<vesk::platform::File> holder;
    // Optional because a Seam acts from its construction on: the scene exists for each case, but
    // the seam must be on in just one of them. Being neither copyable nor movable, it is built in
    // place with emplace.
    std::optional<Seam> seam;
};

// Fills the scene with three files of which the second, index 1, is the one a case spoils. The
// good files around it show that the failure is tied to the right index. A name that matches no
// branch, such as "success", gets a plain good second file, so a misspelt name would make a
// failure case expect an error that does not come.
void set_scene(const ResultCase& c, const TempDir& dir, ResultScene& scene) {
    const Bytes good = vesk::test::random_bytes(3000, 1);
    scene.batch.add(dir / "first", good);
    const std::string name = c.name;
    if (name == "corrupted") {
        Bytes bad = good;
        // One flipped bit is enough, since CRC-32 detects every single-bit error. The expected
        // value stays that of the good bytes, while bad_crc is what the call must report as
        // computed.
        bad[1234] ^= 0x01;
        scene.bad_crc = zlib_crc(bad);
        scene.batch.add(dir / "second", bad, zlib_crc(good));
    } else if (name == "missing folder") {
        scene.batch.add(dir / "no-such-folder" / "second", good);
    } else if (name == "held by another handle") {
        vesk::test::write_file(dir / "second", vesk::test::bytes_of("held"));
        scene.holder.emplace(vesk::platform::open_for_read(to_path_string(dir / "second").c_str(),
                                                           vesk::platform::ReadAccess::data_only));
        scene.batch.add(dir / "second", good);
    } else if (name == "writes fail") {
        scene.batch.add(dir / "second", good);
        // The seam affects the whole batch and not just the second file, which is why this case
        // expects index 0: the write of "first" fails already.
        scene.seam.emplace(seams::set_writes_fail);
    } else {
        scene.batch.add(dir / "second", good);
    }
    scene.batch.add(dir / "third", good);
}

TEST(BatchWriteFiles, ResultsAndOutValues) {
    const ResultCase cases[] = {
        {"success", WRITE_OK, -1, false},
        {"corrupted", WRITE_CRC_MISMATCH, 1, true},
        {"missing folder", WRITE_OPEN_FAILED, 1, false},
        {"held by another handle", WRITE_OPEN_FAILED, 1, false},
        {"writes fail", WRITE_IO_FAILED, 0, false},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool with_out_values : {true, false}) {
            SCOPED_TRACE(with_out_values ? "with out-values" : "with null out-pointers");
            TempDir dir;
            // Declared after dir and made anew for each run, so that neither a seam nor a held
            // file from one run reaches the next.
            ResultScene scene;
            set_scene(c, dir, scene);
            if (scene.holder) {
                // Without a handle that is really open, the second file could be replaced and the
                // case would prove nothing.
                ASSERT_TRUE(scene.holder->is_open());
            }
            if (!with_out_values) {
                EXPECT_EQ(scene.batch.write(nullptr, nullptr), c.result);
                continue;
            }
            const auto outcome = scene.batch.write();
            EXPECT_EQ(outcome.result, c.result);
            EXPECT_EQ(outcome.failed_index, c.failed_index);
            EXPECT_EQ(outcome.actual_crc, c.crc_is_of_the_bad_file ? scene.bad_crc : 0u);
            if (c.result == WRITE_OK) {
                for (const char* name : {"first", "second", "third"}) {
                    // All three files were added with the same bytes, so slice 0 serves as the
                    // expected contents for each of them.
                    EXPECT_EQ(vesk::test::read_file(dir / name), scene.batch.slice(0)) << name;
                }
            }
            if (scene.holder) {
                scene.holder->close();
                // The refused open must not have truncated or replaced the file that stood there.
                EXPECT_EQ(vesk::test::read_file(dir / "second"), vesk::test::bytes_of("held"));
            }
        }
    }
}

// The CRC-32 of no bytes is 0, so an empty file is good exactly when 0 is expected. With
// 0x12345678 expected, the check fails before the file is opened: "kept" keeps its old contents,
// "never-made" does not appear, and the CRC-32 reported is the computed 0.
TEST(BatchWriteFiles, ZeroSizeFiles) {
    TempDir dir;
    vesk::test::write_file(dir / "replaced", vesk::test::bytes_of("old contents"));
    vesk::test::write_file(dir / "kept", vesk::test::bytes_of("old contents"));
    {
        SCOPED_TRACE("expected CRC-32 0: an empty file, replacing what stood there");
        WriteBatch batch;
        batch.add(dir / "replaced", {});
        batch.add(dir / "new-empty", {});
        const auto outcome = batch.write();
        EXPECT_EQ(outcome.result, WRITE_OK);
        EXPECT_EQ(fs::file_size(dir / "replaced"), 0u);
        EXPECT_EQ(fs::file_size(dir / "new-empty"), 0u);
    }
    for (const char* name : {"kept", "never-made"}) {
        SCOPED_TRACE(std::string("expected CRC-32 nonzero: mismatch, nothing opened at ") + name);
        WriteBatch batch;
        batch.add(dir / name, {}, 0x12345678u);
        const auto outcome = batch.write();
        EXPECT_EQ(outcome.result, WRITE_CRC_MISMATCH);
        EXPECT_EQ(outcome.failed_index, 0);
        EXPECT_EQ(outcome.actual_crc, 0u);
    }
    EXPECT_EQ(vesk::test::read_file(dir / "kept"), vesk::test::bytes_of("old contents"));
    EXPECT_FALSE(fs::exists(dir / "never-made"));
}

TEST(BatchWriteFiles, ACorruptedFileInASmallBatchStopsItThere) {
    // 15 files: the largest batch that stays on the calling thread.
    TempDir dir;
    constexpr std::size_t file_count = 15;
    constexpr std::size_t bad = 2;
    // The bad file and the one after it already exist with other contents. An unchanged file then
    // shows that it was neither opened for writing nor truncated, which a missing file could not
    // show as clearly.
    vesk::test::write_file(dir / file_name(bad), vesk::test::bytes_of("was here before"));
    vesk::test::write_file(dir / file_name(bad + 1), vesk::test::bytes_of("was here before"));
    WriteBatch batch;
    std::uint32_t bad_crc = 0;
    for (std::size_t i = 0; i < file_count; ++i) {
        Bytes bytes = vesk::test::random_bytes(100 + 37 * i, static_cast<std::uint32_t>(i));
        const std::uint32_t crc = zlib_crc(bytes);
        if (i == bad) {
            // The CRC-32 was taken before this line, so it describes the undamaged bytes. For file
            // 2, which has 100 + 37 * 2 = 174 bytes, the last byte changes and the batch expects
            // the old value.
            bytes.back() ^= 0x80;
            bad_crc = zlib_crc(bytes);
        }
        batch.add(dir / file_name(i), bytes, crc);
    }
    const auto outcome = batch.write();
    EXPECT_EQ(outcome.result, WRITE_CRC_MISMATCH);
    EXPECT_EQ(outcome.failed_index, static_cast<std::int32_t>(bad));
    EXPECT_EQ(outcome.actual_crc, bad_crc);
    // On the calling thread files are handled in index order, so the outcome is exact: files 0 and
    // 1 are complete, file 2 is checked but not opened, and nothing from file 3 on is reached. A
    // batch on the pool allows no such statement about the files after the bad one.
    for (std::size_t i = 0; i < bad; ++i) EXPECT_EQ(vesk::test::read_file(dir / file_name(i)), batch.slice(i)) << i;
    EXPECT_EQ(vesk::test::read_file(dir / file_name(bad)), vesk::test::bytes_of("was here before"));
    EXPECT_EQ(vesk::test::read_file(dir / file_name(bad + 1)), vesk::test::bytes_of("was here before"));
    for (std::size_t i = bad + 2; i < file_count; ++i) EXPECT_FALSE(fs::exists(dir / file_name(i))) << i;
}

// Four files read from one buffer of 10000 bytes: twice the whole of it, once bytes 2500 to 7499,
// and once byte 9999 alone, which ends exactly at the buffer's end. Sharing is possible because
// slices without the filter flag are not modified.
TEST(BatchWriteFiles, UnfilteredSlicesMayOverlapOrCoincide) {
    TempDir dir;
    WriteBatch batch;
    const Bytes bytes = vesk::test::random_bytes(10000, 3);
    batch.add(dir / "whole", bytes);
    batch.add_slice(dir / "same", 0, 10000, zlib_crc(bytes));
    batch.add_slice(dir / "middle", 2500, 5000, zlib_crc(bytes.data() + 2500, 5000));
    batch.add_slice(dir / "tail", 9999, 1, zlib_crc(bytes.data() + 9999, 1));
    EXPECT_EQ(batch.write().result, WRITE_OK);
    EXPECT_EQ(vesk::test::read_file(dir / "whole"), bytes);
    EXPECT_EQ(vesk::test::read_file(dir / "same"), bytes);
    EXPECT_EQ(vesk::test::read_file(dir / "middle"), Bytes(bytes.begin() + 2500, bytes.begin() + 7500));
    EXPECT_EQ(vesk::test::read_file(dir / "tail"), Bytes{bytes.back()});
    EXPECT_EQ(batch.buffer(), bytes) << "unfiltered slices are only read";
}

TEST(BatchWriteFiles, WritesIntoATreeMadeByBatchCreateDirs) {
    TempDir dir;
    const PathString deep = to_path_string(dir / "a" / "b" / "c");
    const PathString beside = to_path_string(dir / "a" / "x");
    const vesk_path_char* folders[] = {deep.c_str(), beside.c_str()};
    // The result counts the two paths asked for, not the four folders that come into being (a,
    // a/b, a/b/c and a/x).
    ASSERT_EQ(batch_create_dirs(folders, 2), 2u);
    WriteBatch batch;
    const Bytes bytes = vesk::test::random_bytes(5000, 4);
    batch.add(dir / "a" / "b" / "c" / "file", bytes);
    batch.add(dir / "a" / "x" / "file", bytes);
    // No entry of the list names "a" itself. It exists as a parent of the other two, and that must
    // be enough to write into it.
    batch.add(dir / "a" / "top", bytes);
    EXPECT_EQ(batch.write().result, WRITE_OK);
    EXPECT_EQ(vesk::test::read_file(dir / "a" / "b" / "c" / "file"), bytes);
    EXPECT_EQ(vesk::test::read_file(dir / "a" / "x" / "file"), bytes);
    EXPECT_EQ(vesk::test::read_file(dir / "a" / "top"), bytes);
}

#if !defined(_WIN32)
// A write that really fails: the child process may write no file beyond
// limit_bytes (SIGXFSZ ignored, so write() reports the limit), and tells its
// parent what the call returned.
TEST(BatchWriteFiles, AWriteThatFailsAfterTheOpenGivesWriteIoFailed) {
    TempDir dir;
    constexpr rlim_t limit_bytes = 64 * 1024;
    WriteBatch batch;
    const Bytes small = vesk::test::random_bytes(1000, 5);
    const Bytes large = vesk::test::random_bytes(200 * 1024, 6);
    // Three files are few enough for the calling thread. That matters here because fork carries
    // over just the thread that called it, so the child has none of the parent's pool threads.
    batch.add(dir / "small", small);
    batch.add(dir / "large", large);
    batch.add(dir / "after", small);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // The limit applies to the whole process, and an unprivileged process cannot raise a lowered
    // hard limit again. Set in a child, it ends with the child and leaves the later tests alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limit_bytes, limit_bytes};
        // These values are sent if setrlimit fails. Index 0 then contradicts the expected index 1,
        // so the test fails instead of passing without a limit.
        WriteBatch::Outcome outcome{1, 0, 0};
        if (setrlimit(RLIMIT_FSIZE, &limit) == 0) outcome = batch.write();
        const bool sent = write(pipe_ends[1], &outcome, sizeof outcome) == sizeof outcome;
        // _exit runs no destructors and no exit handlers. The child's copy of dir therefore does
        // not clean up the folder the parent is about to read, and buffered test output is not
        // written twice.
        _exit(sent ? 0 : 1);
    }
    // The parent must close its copy of the write end before reading. If the child died without
    // sending anything, the read would otherwise wait forever instead of seeing the end of the
    // pipe.
    close(pipe_ends[1]);
    WriteBatch::Outcome outcome{1, 0, 0};
    const bool received = read(pipe_ends[0], &outcome, sizeof outcome) == sizeof outcome;
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(received && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(outcome.result, WRITE_IO_FAILED);
    EXPECT_EQ(outcome.failed_index, 1);
    EXPECT_EQ(outcome.actual_crc, 0u);
    EXPECT_EQ(vesk::test::read_file(dir / "small"), small);
    // The open and the first 65536 of the 204800 bytes succeed, and the write that would go on
    // past the limit fails. The partial file is neither removed nor cut back.
    EXPECT_EQ(vesk::test::read_file(dir / "large"), Bytes(large.begin(), large.begin() + limit_bytes))
        << "the bytes that reached the file stay";
    EXPECT_FALSE(fs::exists(dir / "after"));
}
#endif

// ---- Filtered slices --------------------------------------------------------

/// A built image whose code is dense with calls and jumps, so that the filter
/// changes many of its bytes.
Bytes call_heavy_image(std::uint32_t seed) {
    Bytes code = vesk::test::random_bytes(3000 + 100 * seed, seed);
    // Puts an opcode at each eleventh byte with room for its four operand bytes. As 11 is odd, the
    // offsets alternate between even and odd: 0 gets 0xE8 (call), 11 gets 0xE9 (jmp), 22 gets 0xE8
    // again.
    for (std::size_t i = 0; i + 5 <= code.size(); i += 11) code[i] = (i % 2 == 0) ? 0xE8 : 0xE9;
    return vesk::test::simple_pe(code).build();
}

/// Real images from the machine, of moderate size, that the filter converts.
std::vector<Bytes> installed_images(std::size_t wanted) {
    // The result may hold fewer images than wanted, or none, depending on the machine. Callers add
    // them to built images and must not rely on a number.
    std::vector<Bytes> images;
    for (const auto& path : vesk::test::installed_pe_files()) {
        if (images.size() == wanted) break;
        std::error_code error;
        const auto size = fs::file_size(path, error);
        if (error || size < 16 * 1024 || size > 2 * 1024 * 1024) continue;
        Bytes image = vesk::test::read_file(path);
        Bytes probe = image;
        // The filter works in place, so it is tried on a copy and the unfiltered original is what
        // gets kept. An image that the filter accepts but leaves unchanged is passed over, because
        // decoding it would show nothing.
        if (native_pe_bcj(probe.data(), probe.size(), 1) == 1 && probe != image) images.push_back(std::move(image));
    }
    return images;
}

/// The image as the batch reader leaves it in the buffer for a file it reports
/// as FILE_STORED_FILTERED.
Bytes as_the_reader_filtered_it(Bytes image) {
    // The image was passed by value, so the caller still has the plain bytes to compare with and
    // to take the expected CRC-32 from.
    EXPECT_EQ(native_pe_bcj(image.data(), image.size(), 1), 1);
    return image;
}

TEST(BatchWriteFilesFiltered, FlaggedSlicesAreDecodedInPlaceVerifiedAndWrittenDecoded) {
    std::vector<Bytes> images = {call_heavy_image(1), call_heavy_image(2)};
    for (auto& image : installed_images(3)) images.push_back(std::move(image));
    TempDir dir;
    WriteBatch batch;
    std::vector<std::size_t> flagged;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Bytes encoded = as_the_reader_filtered_it(images[i]);
        ASSERT_NE(encoded, images[i]);
        // The buffer gets the encoded bytes, but the expected CRC-32 is that of the plain image:
        // for a flagged file the check comes after decoding. The index is kept because plain files
        // stand between the images.
        flagged.push_back(batch.add(dir / file_name(i), encoded, zlib_crc(images[i]), 1));
        batch.add(dir / std::string("plain-").append(file_name(i)), vesk::test::random_bytes(500, static_cast<std::uint32_t>(i)));
    }
    // At most 2 built and 3 installed images, each with a plain file beside it, make 10 files,
    // below the 16 from which a batch goes to the pool.
    ASSERT_LT(2 * images.size(), 16u) << "meant for the calling thread";
    EXPECT_EQ(batch.write().result, WRITE_OK);
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(vesk::test::read_file(dir / file_name(i)) == images[i]);
        EXPECT_TRUE(batch.slice(flagged[i]) == images[i]) << "the slice is decoded in place";
    }
}

TEST(BatchWriteFilesFiltered, AFlaggedSliceThatDecodingDoesNotRestoreIsAMismatchAndNotWritten) {
    const Bytes image = call_heavy_image(3);
    struct Case {
        const char* name;
        Bytes slice; // what the buffer holds for the flagged file
    };
    Bytes section_count_lost = as_the_reader_filtered_it(image);
    // In these images the PE signature stands at 0x40. Four bytes of signature and two of Machine
    // put the low byte of NumberOfSections at 0x46.
    section_count_lost[0x40 + 6] = 0; // NumberOfSections, damaged after encoding
    const Case cases[] = {
        {"flagged but never encoded", image},
        {"headers damaged after encoding", section_count_lost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Bytes as_decoded = c.slice;
        native_pe_bcj(as_decoded.data(), as_decoded.size(), 0);
        // A precondition of the case: if decoding happened to yield the original image, the batch
        // would rightly succeed. Decoding a copy here also gives the exact bytes and CRC-32 that
        // the call must report.
        ASSERT_NE(zlib_crc(as_decoded), zlib_crc(image));

        WriteBatch batch;
        // A good file in front puts the bad one at index 1, so that a failed_index of 0 would be
        // noticed.
        batch.add(dir / "before", vesk::test::bytes_of("fine"));
        const std::size_t bad = batch.add(dir / "image.exe", c.slice, zlib_crc(image), 1);
        const auto outcome = batch.write();
        EXPECT_EQ(outcome.result, WRITE_CRC_MISMATCH);
        EXPECT_EQ(outcome.failed_index, static_cast<std::int32_t>(bad));
        EXPECT_EQ(outcome.actual_crc, zlib_crc(as_decoded));
        EXPECT_FALSE(fs::exists(dir / "image.exe"));
        EXPECT_TRUE(batch.slice(bad) == as_decoded) << "the slice holds what decoding made of it";
        EXPECT_TRUE(fs::exists(dir / "before"));
    }
}

TEST(BatchWriteFilesFiltered, AnUnflaggedFilteredSliceIsVerifiedAsItStands) {
    const Bytes image = call_heavy_image(4);
    const Bytes encoded = as_the_reader_filtered_it(image);
    TempDir dir;
    WriteBatch batch;
    batch.add(dir / "image.exe", encoded, zlib_crc(image), 0);
    const auto outcome = batch.write();
    EXPECT_EQ(outcome.result, WRITE_CRC_MISMATCH);
    EXPECT_EQ(outcome.failed_index, 0);
    EXPECT_EQ(outcome.actual_crc, zlib_crc(encoded));
    EXPECT_FALSE(fs::exists(dir / "image.exe"));
    EXPECT_TRUE(batch.slice(0) == encoded) << "an unflagged slice is only read";
}

// ---- Batches for the pool --------------------------------------------------

/// `file_count` files of assorted sizes, some of them empty, all in `dir`.
WriteBatch large_batch(const TempDir& dir, std::size_t file_count, const std::set<std::size_t>& bad = {}) {
    WriteBatch batch;
    for (std::size_t i = 0; i < file_count; ++i) {
        // Gives assorted sizes without a random source: file 5 has 39595 bytes, file 10 has 79190
        // % 70000 = 9190, and files 4, 13, 22 and so on have none.
        const std::size_t size = i % 9 == 4 ? 0 : (i * 7919) % 70000;
        Bytes bytes = vesk::test::random_bytes(size, static_cast<std::uint32_t>(100 + i));
        const std::uint32_t crc = zlib_crc(bytes);
        // Comes after the CRC-32 was taken, so the slice no longer matches it. This works for an
        // empty file too: file 40 has size 0 because 40 % 9 is 4, expects CRC-32 0, and becomes a
        // single zero byte, whose CRC-32 is not 0.
        if (bad.count(i) != 0) bytes.push_back(0); // one byte too many
        batch.add(dir / file_name(i), bytes, crc);
    }
    return batch;
}

TEST(BatchWriteFilesPool, EveryFileIsWrittenAndVerifiedByteForByte) {
    // 16 is the smallest batch that goes to the pool, 17 is one more, and 200 gives the runs many
    // files to share out.
    for (const std::size_t file_count : {16, 17, 200}) {
        SCOPED_TRACE(file_count);
        TempDir dir;
        WriteBatch batch = large_batch(dir, file_count);
        const auto outcome = batch.write();
        EXPECT_EQ(outcome.result, WRITE_OK);
        EXPECT_EQ(outcome.failed_index, -1);
        EXPECT_EQ(outcome.actual_crc, 0u);
        for (std::size_t i = 0; i < file_count; ++i) {
            EXPECT_EQ(vesk::test::read_file(dir / file_name(i)), batch.slice(i)) << i;
        }
    }
}

// Runs claim files side by side, so either bad file may be the one reported, and how many good
// files get written varies. The test therefore checks what must hold in any order, and repeats the
// batch 20 times to meet different orders.
TEST(BatchWriteFilesPool, TwoBadFilesGiveExactlyOneReportedFailure) {
    const std::set<std::size_t> bad = {5, 40};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        WriteBatch batch = large_batch(dir, 64, bad);
        const auto outcome = batch.write();
        ASSERT_EQ(outcome.result, WRITE_CRC_MISMATCH);
        // An index of -1 becomes a huge value in this conversion and is not in the set, so a
        // failure reported without an index is caught here, before the index is used for a slice.
        ASSERT_TRUE(bad.count(static_cast<std::size_t>(outcome.failed_index)) == 1) << outcome.failed_index;
        const auto i = static_cast<std::size_t>(outcome.failed_index);
        EXPECT_EQ(outcome.actual_crc, zlib_crc(batch.slice(i)));
        for (std::size_t b : bad) EXPECT_FALSE(fs::exists(dir / file_name(b))) << b;
        for (std::size_t f = 0; f < 64; ++f) {
            // A good file may be missing, since the runs stop once a failure is known, but one
            // that exists must be complete.
            if (fs::exists(dir / file_name(f))) {
                EXPECT_EQ(vesk::test::read_file(dir / file_name(f)), batch.slice(f)) << f;
            }
        }
    }
}

TEST(BatchWriteFilesPool, FlaggedSlicesAmongPlainFilesAreDecodedByTheRunsAtOnce) {
    std::vector<Bytes> images;
    for (std::uint32_t seed = 10; seed < 30; ++seed) images.push_back(call_heavy_image(seed));
    for (auto& image : installed_images(8)) images.push_back(std::move(image));
    TempDir dir;
    WriteBatch batch;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Image i is file 2 * i and its plain neighbour is 2 * i + 1, so the file number is also
        // the slice number below. With at least 20 images the batch has 40 files or more, well
        // inside the range for the pool.
        batch.add(dir / file_name(2 * i), as_the_reader_filtered_it(images[i]), zlib_crc(images[i]), 1);
        batch.add(dir / file_name(2 * i + 1), vesk::test::random_bytes(3000, static_cast<std::uint32_t>(i)));
    }
    EXPECT_EQ(batch.write().result, WRITE_OK);
    for (std::size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(vesk::test::read_file(dir / file_name(2 * i)) == images[i]);
        EXPECT_TRUE(batch.slice(2 * i) == images[i]);
        EXPECT_EQ(vesk::test::read_file(dir / file_name(2 * i + 1)), batch.slice(2 * i + 1));
    }
}

TEST(BatchWriteFilesPool, WhenThePoolRefusesTheCallingThreadStopsAtTheFirstBadFile) {
    TempDir dir;
    WriteBatch batch = large_batch(dir, 64, {40, 5});
    // With no pool the calling thread takes the files in index order. The result is then fixed:
    // file 5 is reported and file 40 is not reached, although the set was written with 40 first.
    Seam refuse(seams::set_pool_refuses);
    const auto outcome = batch.write();
    EXPECT_EQ(outcome.result, WRITE_CRC_MISMATCH);
    EXPECT_EQ(outcome.failed_index, 5);
    EXPECT_EQ(outcome.actual_crc, zlib_crc(batch.slice(5)));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(vesk::test::read_file(dir / file_name(i)), batch.slice(i)) << i;
    for (std::size_t i = 5; i < 64; ++i) EXPECT_FALSE(fs::exists(dir / file_name(i))) << i;
}

TEST(BatchWriteFilesPool, ManyFilesOverOneSharedSlice) {
    TempDir dir;
    WriteBatch batch;
    const Bytes bytes = vesk::test::random_bytes(100000, 7);
    batch.add(dir / file_name(0), bytes);
    // These entries add no bytes of their own: 63 more files read the same 100000 bytes, many of
    // them at the same moment.
    for (std::size_t i = 1; i < 64; ++i) batch.add_slice(dir / file_name(i), 0, 100000, zlib_crc(bytes));
    EXPECT_EQ(batch.write().result, WRITE_OK);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(vesk::test::read_file(dir / file_name(i)), bytes) << i;
}

// A write that moves only part of what it was given goes on from where it
// stopped, inline and on the pool; the seam makes every write a short one.
TEST(BatchWriteFiles, ShortWritesGoOnWhereTheyStopped) {
    // 3 files stay on the calling thread and 17 go to the pool, so both ways of running a batch
    // meet the short writes.
    for (const std::size_t file_count : {3, 17}) {
        SCOPED_TRACE(file_count);
        TempDir dir;
        WriteBatch batch = large_batch(dir, file_count);
        Seam short_writes(seams::set_writes_short);
        EXPECT_EQ(batch.write().result, WRITE_OK);
        for (std::size_t i = 0; i < file_count; ++i) {
            EXPECT_EQ(vesk::test::read_file(dir / file_name(i)), batch.slice(i)) << i;
        }
    }
}

// Every run of the pool fails on the first file it claims, some with a CRC
// mismatch and some on a path that cannot be opened, all at about once: the
// result, the index and the CRC-32 reported always describe one and the same file.
TEST(BatchWriteFilesPool, TheReportedFailureIsOneFilesWhenRunsFailAtOnce) {
    TempDir dir;
    WriteBatch batch;
    constexpr std::size_t file_count = 64;
    for (std::size_t i = 0; i < file_count; ++i) {
        if (i % 2 == 0) {
            // These expected values, 0x1234 to 0x1272, are not the CRC-32 of "x", so an even file
            // fails its check.
            batch.add(dir / file_name(i), vesk::test::bytes_of("x"), 0x1234u + static_cast<std::uint32_t>(i));
        } else {
            // An empty file passes its check, so an odd file gets as far as the open and fails
            // there. Its CRC-32 must be reported as 0, which tells it apart from an even file.
            batch.add(dir / "missing" / file_name(i), Bytes{});
        }
    }
    // One batch serves all rounds: no file is written and unflagged slices are just read, so each
    // round starts from the same state. A report mixed from two runs would show as, say, an odd
    // index together with WRITE_CRC_MISMATCH.
    for (int round = 0; round < 5000; ++round) {
        const auto outcome = batch.write();
        ASSERT_GE(outcome.failed_index, 0);
        const auto i = static_cast<std::size_t>(outcome.failed_index);
        if (i % 2 == 0) {
            ASSERT_EQ(outcome.result, WRITE_CRC_MISMATCH) << "round " << round << ", file " << i;
            ASSERT_EQ(outcome.actual_crc, zlib_crc(vesk::test::bytes_of("x"))) << "round " << round;
        } else {
            ASSERT_EQ(outcome.result, WRITE_OPEN_FAILED) << "round " << round << ", file " << i;
            ASSERT_EQ(outcome.actual_crc, 0u) << "round " << round;
        }
    }
}

// ---- Claiming indices near the top of the count's range ---------------------

/// An array of `size` entries of which only the ranges asked for take memory.
template <typename T>
class SparseArray {
public:
    explicit SparseArray(std::uint64_t size) : bytes_(size * sizeof(T)) {
#if defined(_WIN32)
        // Reserves addresses without memory behind them. Touching an entry before operator[] has
        // committed its page would fault.
        base_ = VirtualAlloc(nullptr, bytes_, MEM_RESERVE, PAGE_READWRITE);
#else
        base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not null. Turning it into null lets ok()
        // and the destructor use one test on both platforms.
        if (base_ == MAP_FAILED) base_ = nullptr;
#endif
    }
    ~SparseArray() {
#if defined(_WIN32)
        if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
        if (base_ != nullptr) munmap(base_, bytes_);
#endif
    }
    SparseArray(const SparseArray&) = delete;
    SparseArray& operator=(const SparseArray&) = delete;

    bool ok() const { return base_ != nullptr; }
    // On Windows, readers of this pointer may touch just those entries that operator[] has handed
    // out before, so a job given this array must stay within them.
    T* data() const { return static_cast<T*>(base_); }
    /// Entry i, backed by memory from the first time it is asked for.
    T& operator[](std::uint64_t i) {
#if defined(_WIN32)
        // Memory is committed in whole pages. Asking again for a page that is already committed
        // succeeds and keeps its contents, so neighbouring entries survive.
        VirtualAlloc(data() + i, sizeof(T), MEM_COMMIT, PAGE_READWRITE);
#endif
        return data()[i];
    }

private:
    std::uint64_t bytes_;
    void* base_ = nullptr;
};

/// A job over a batch of the largest count, whose first claims have already
/// reached `tail` files before the end. Entry 0 is a file that fails if it is
/// ever claimed again; so is `bad_from_end` files before the end, if given.
class TopOfRangeJob {
public:
    static constexpr std::uint32_t count = 0xFFFFFFFFu;
    static constexpr std::uint32_t tail = 8;

    // The four arrays reserve just under 96 GiB of addresses on a 64-bit system (twice 32 for the
    // 8-byte entries, twice 16 for the 4-byte ones). If a reservation fails, job_ stays null, and
    // the tests must ask ok() before they use job().
    TopOfRangeJob(const TempDir& dir, std::uint32_t bad_from_end = 0)
        : paths_(count), sizes_(count), offsets_(count), crcs_(count) {
        if (!paths_.ok() || !sizes_.ok() || !offsets_.ok() || !crcs_.ok()) return;
        // Must come before the entries and the job, which take the size and the address of these
        // bytes.
        bytes_ = vesk::test::random_bytes(4000, 8);
        set_entry(0, dir / "index-0", 1); // a wrong CRC-32
        for (std::uint32_t i = count - tail; i < count; ++i) {
            names_.push_back(to_path_string(dir / top_name(count - i)));
            // The empty path tells set_entry to use the name just added. The distance from the end
            // runs from 8 down to 1, so the default bad_from_end of 0 matches no entry and leaves
            // the whole tail good.
            set_entry(i, {}, count - i == bad_from_end ? 1 : zlib_crc(bytes_));
        }
        job_.reset(new vesk::WriteBatchJob{.paths = paths_.data(),
                                           .sizes = sizes_.data(),
                                           .offsets = offsets_.data(),
                                           .expected_crcs = crcs_.data(),
                                           .filter_flags = nullptr,
                                           .count = count,
                                           .buffer = bytes_.data(),
                                           .next_index{count - tail},
                                           .result{WRITE_OK},
                                           .failed_index = -1,
                                           .actual_crc = 0});
    }

    bool ok() const { return job_ != nullptr; }
    vesk::WriteBatchJob& job() { return *job_; }

private:
    void set_entry(std::uint32_t i, const fs::path& path, std::uint32_t crc) {
        if (!path.empty()) names_.push_back(to_path_string(path));
        paths_[i] = names_.back().c_str();
        sizes_[i] = static_cast<std::uint32_t>(bytes_.size());
        offsets_[i] = 0;
        crcs_[i] = crc;
    }

    SparseArray<const vesk_path_char*> paths_;
    SparseArray<std::uint32_t> sizes_;
    SparseArray<std::uint64_t> offsets_;
    SparseArray<std::uint32_t> crcs_;
    std::vector<PathString> names_;
    Bytes bytes_;
    // By new, so that designated initializers fill it: its atomics cannot be moved into place.
    std::unique_ptr<vesk::WriteBatchJob> job_;
};

TEST(WriteBatchWorker, IndicesAboveTwoToThe31AreClaimedAndClaimsPastTheEndNeverWrap) {
    TempDir dir;
    TopOfRangeJob top(dir);
    if (!top.ok()) GTEST_SKIP() << "cannot reserve the address space for arrays of 2^32 - 1 entries";
    // Four runs one after the other: the first handles every index that is left,
    // the others only claim past the end.
    for (int run = 0; run < 4; ++run) vesk::write_batch_worker(nullptr, &top.job(), nullptr);
    // The first run takes the 8 files left and then one claim past the end. In a 32-bit counter
    // that claim would step from 0xFFFFFFFF to 0, and the second run would get entry 0, whose
    // wrong CRC-32 would show here as WRITE_CRC_MISMATCH.
    EXPECT_EQ(top.job().result.load(), WRITE_OK);
    EXPECT_EQ(top.job().failed_index, -1);
    for (std::uint32_t k = 1; k <= TopOfRangeJob::tail; ++k) {
        EXPECT_TRUE(fs::exists(dir / top_name(k))) << k << " from the end";
    }
    EXPECT_FALSE(fs::exists(dir / "index-0"));
}

TEST(WriteBatchWorker, AFailureAboveTwoToThe31IsReportedAsTheIndexsLow32Bits) {
    TempDir dir;
    TopOfRangeJob top(dir, 3);
    if (!top.ok()) GTEST_SKIP() << "cannot reserve the address space for arrays of 2^32 - 1 entries";
    ASSERT_TRUE(vesk::platform::run_on_pool(vesk::write_batch_worker, &top.job(), 4));
    EXPECT_EQ(top.job().result.load(), WRITE_CRC_MISMATCH);
    // Index 0xFFFFFFFF - 3 is 4294967292, which does not fit a signed 32-bit value and is reported
    // as -4. Converting back to unsigned restores it, so a negative failed_index other than -1 can
    // be a real file.
    EXPECT_EQ(static_cast<std::uint32_t>(top.job().failed_index), TopOfRangeJob::count - 3);
    // The bad entry reads the same 4000 bytes as its neighbours and just expects a wrong value, so
    // the CRC-32 reported is that of the intact bytes.
    EXPECT_EQ(top.job().actual_crc, zlib_crc(vesk::test::random_bytes(4000, 8)));
    EXPECT_FALSE(fs::exists(dir / "top-3"));
    EXPECT_FALSE(fs::exists(dir / "index-0"));
}

} // namespace
