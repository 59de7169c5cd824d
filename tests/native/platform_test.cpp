/*
 * Exercises files, directories and the worker pool of the platform layer against the real file
 * system. Each file test works in a fresh TempDir, converts its paths with to_path_string and
 * opens them through the platform layer. Contents are mostly cross-checked with the test support's
 * own read_file and write_file, so that a mistake in the platform layer cannot hide itself.
 * Failures that are hard to provoke come from seams, which are switched on around a single call
 * and off again before the result is checked. The POSIX-only tests add FIFOs, malformed names and
 * forked children.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace platform = vesk::platform;
using vesk::test::Bytes;
using vesk::test::TempDir;
using vesk::test::to_path_string;

// Collects pieces until read_some reports a count of zero. A failed read marks the test as failed
// and returns what has arrived so far, so the caller's comparison still runs.
Bytes read_all(platform::File& file) {
    Bytes bytes;
    // Deliberately tiny, so that even small files take several reads and the file position has to
    // advance correctly between them.
    std::uint8_t chunk[7];
    for (;;) {
        const auto got = platform::read_some(file, chunk, sizeof chunk);
        EXPECT_TRUE(got.ok);
        if (!got.ok || got.count == 0) return bytes;
        bytes.insert(bytes.end(), chunk, chunk + got.count);
    }
}

// Resumes after a short write at the first byte not yet taken. A count of zero is treated as
// failure, since the loop would otherwise never end; empty input succeeds without a call.
bool write_all(platform::File& file, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto put = platform::write_some(file, bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done));
        if (!put.ok || put.count == 0) return false;
        done += put.count;
    }
    return true;
}

TEST(PlatformFile, ReadsToEndOfFileAndReportsEndAsZero) {
    TempDir dir;
    // 1000 is no multiple of the seven-byte chunk: with full reads, 142 of them give 994 bytes,
    // one gives the last 6, and one more reports the end.
    const Bytes contents = vesk::test::random_bytes(1000, 1);
    vesk::test::write_file(dir / "a.bin", contents);
    for (auto access : {platform::ReadAccess::data_only, platform::ReadAccess::generic}) {
        platform::File file = platform::open_for_read(to_path_string(dir / "a.bin").c_str(), access);
        ASSERT_TRUE(file.is_open());
        EXPECT_EQ(read_all(file), contents);
    }
}

TEST(PlatformFile, MissingFilesAndFoldersDoNotOpen) {
    TempDir dir;
    EXPECT_FALSE(platform::open_for_read(to_path_string(dir / "missing").c_str(), platform::ReadAccess::data_only).is_open());
    // The folder exists, so this must be refused for being a folder and not for being missing.
    EXPECT_FALSE(platform::open_for_read(to_path_string(dir.path()).c_str(), platform::ReadAccess::data_only).is_open());
    EXPECT_FALSE(platform::create_for_write(to_path_string(dir / "no-such-folder" / "f").c_str()).is_open());
}

TEST(PlatformFile, CreateReplacesAnExistingFileAndCloseReleasesIt) {
    TempDir dir;
    const auto path = dir / "out.bin";
    // Longer than what replaces it: without truncation, 4995 old bytes would remain after "fresh".
    vesk::test::write_file(path, Bytes(5000, 0xAA));
    {
        // The inner scope ends the handle's life before the file is read back and created again; a
        // file still held for writing would refuse both.
        platform::File file = platform::create_for_write(to_path_string(path).c_str());
        ASSERT_TRUE(file.is_open());
        ASSERT_TRUE(write_all(file, vesk::test::bytes_of("fresh")));
    }
    EXPECT_EQ(vesk::test::read_file(path), vesk::test::bytes_of("fresh"));
    platform::File again = platform::create_for_write(to_path_string(path).c_str());
    EXPECT_TRUE(again.is_open());
}

TEST(PlatformFile, AFileHeldForWritingCanNeitherBeReadNorCreatedOverByAnotherHandle) {
    TempDir dir;
    const auto path = to_path_string(dir / "held.bin");
    platform::File writer = platform::create_for_write(path.c_str());
    ASSERT_TRUE(writer.is_open());
    ASSERT_TRUE(write_all(writer, vesk::test::bytes_of("written")));
    EXPECT_FALSE(platform::open_for_read(path.c_str(), platform::ReadAccess::data_only).is_open());
    EXPECT_FALSE(platform::open_for_read(path.c_str(), platform::ReadAccess::generic).is_open());
    // The refusal has to come before any truncation; the read-back at the end would otherwise find
    // an empty file.
    EXPECT_FALSE(platform::create_for_write(path.c_str()).is_open());
    writer.close();
    EXPECT_EQ(vesk::test::read_file(dir / "held.bin"), vesk::test::bytes_of("written")) << "the refused open truncated it";
}

TEST(PlatformFile, AFileOpenForReadingIsSharedWithReadersButNotCreatedOver) {
    TempDir dir;
    vesk::test::write_file(dir / "r.bin", vesk::test::bytes_of("keep me"));
    const auto path = to_path_string(dir / "r.bin");
    platform::File reader = platform::open_for_read(path.c_str(), platform::ReadAccess::data_only);
    ASSERT_TRUE(reader.is_open());
    // The second reader uses the other access mode, so sharing is shown to hold across the two.
    platform::File second = platform::open_for_read(path.c_str(), platform::ReadAccess::generic);
    EXPECT_TRUE(second.is_open());
    EXPECT_FALSE(platform::create_for_write(path.c_str()).is_open());
    // Reading through the first handle after the refused create shows that the contents survived
    // it.
    EXPECT_EQ(read_all(reader), vesk::test::bytes_of("keep me"));
}

TEST(PlatformFile, NonAsciiNamesReachTheFileSystem) {
    TempDir dir;
    // Two Latin letters, the euro sign and an emoji cover UTF-8 lengths of two, three and four
    // bytes; the emoji also needs a surrogate pair in UTF-16.
    const std::filesystem::path name = u8"h\u00e4\u00df\u20ac-\U0001F600.txt";
    {
        platform::File file = platform::create_for_write(to_path_string(dir / name).c_str());
        ASSERT_TRUE(file.is_open());
        ASSERT_TRUE(write_all(file, vesk::test::bytes_of("x")));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / name));
}

#if !defined(_WIN32)
// Half a surrogate pair has no valid UTF-8 form, so the name cannot be converted faithfully. The
// closing check for an empty folder catches an implementation that puts a substitute character in
// its place and creates that file.
TEST(PlatformFile, AnUnpairedSurrogateNeverOpensAnything) {
    TempDir dir;
    // A high half with nothing after it, then a low half with no high half before it.
    for (const char16_t bad : {u'\xD800', u'\xDC00'}) {
        auto path = to_path_string(dir / "x");
        path.push_back(bad);
        EXPECT_FALSE(platform::create_for_write(path.c_str()).is_open());
        EXPECT_FALSE(platform::open_for_read(path.c_str(), platform::ReadAccess::data_only).is_open());
        EXPECT_EQ(platform::create_directory(path.c_str()), platform::MkdirResult::failed);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
#endif

#if !defined(_WIN32)
// A blocking read open of a FIFO waits for a writer, and none exists here, so an implementation
// that waits would hang this test.
TEST(PlatformFile, NeitherOpenTakesWhatIsNoRegularFileNorWaitsForIt) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader on the other end, so that a write open of the FIFO gets as far
    // as the type check.
    const int other_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(other_end, 0);
    // /dev/null opens at once in both directions, so only a check of the file type can turn it
    // away.
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        const auto native = to_path_string(path);
        EXPECT_FALSE(platform::open_for_read(native.c_str(), platform::ReadAccess::data_only).is_open());
        EXPECT_FALSE(platform::create_for_write(native.c_str()).is_open());
    }
    ::close(other_end);
}

/// A child forked (without exec) and alive until the object goes; the
/// constructor returns once the child runs. The child reports whether a
/// descriptor that is not the library's (its end of a pipe) stayed open.
class LingeringChild {
public:
    // Two pipes keep the processes in step. The child sends one byte on ready to show that it
    // runs, then blocks on release until the parent closes the write end.
    LingeringChild() {
        int release[2];
        int ready[2];
        EXPECT_EQ(::pipe(release), 0);
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            ::close(ready[0]);
            // Ends the child by signal if it is never released, which the destructor then reports
            // as an abnormal exit.
            alarm(30);
            const bool own_open = ::fcntl(release[0], F_GETFD) != -1;
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            // The read returns zero once no write end is left, which is why the child closed its
            // own copy first.
            while (::read(release[0], &byte, 1) > 0) {
            }
            // _exit skips the exit handlers and stdio flushing that the child inherited from the
            // test runner.
            _exit(own_open ? 0 : 1);
        }
        ::close(release[0]);
        ::close(ready[1]);
        char byte;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        release_ = release[1];
    }
    // The pipe must be closed before the wait, or the child would stay blocked until its alarm.
    ~LingeringChild() {
        ::close(release_);
        int status = 0;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child lost a descriptor of its own: " << status;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// A forked child inherits copies of the parent's descriptors, and a lock tied to an open file can
// outlast the parent's close for as long as such a copy exists.
TEST(PlatformFile, AForkedChildHoldsNoneOfTheFilesOpenWhenItWasForked) {
    TempDir dir;
    vesk::test::write_file(dir / "read.bin", vesk::test::bytes_of("read"));
    const auto read_path = to_path_string(dir / "read.bin");
    const auto write_path = to_path_string(dir / "written.bin");
    platform::File reader = platform::open_for_read(read_path.c_str(), platform::ReadAccess::data_only);
    platform::File writer = platform::create_for_write(write_path.c_str());
    ASSERT_TRUE(reader.is_open() && writer.is_open());
    // Must come after both opens, so that there is something to inherit, and stays alive until the
    // end of the test.
    LingeringChild child;
    reader.close();
    writer.close();
    // With the child alive, the files are the parent's alone again.
    EXPECT_TRUE(platform::create_for_write(read_path.c_str()).is_open());
    // The handle is a temporary that ends with the statement, so it does not block the create on
    // the next line.
    EXPECT_TRUE(platform::open_for_read(write_path.c_str(), platform::ReadAccess::generic).is_open());
    EXPECT_TRUE(platform::create_for_write(write_path.c_str()).is_open());
}
#endif

TEST(PlatformFile, WriteSeamMakesWritesFail) {
    TempDir dir;
    platform::File file = platform::create_for_write(to_path_string(dir / "w").c_str());
    ASSERT_TRUE(file.is_open());
    platform::test_seams::set_writes_fail(true);
    const auto put = platform::write_some(file, "abc", 3);
    // Switched back before the check, so that later tests do not inherit failing writes.
    platform::test_seams::set_writes_fail(false);
    EXPECT_FALSE(put.ok);
}

TEST(PlatformDirectory, TellsAMissingParentFromOtherFailures) {
    TempDir dir;
    vesk::test::write_file(dir / "file", vesk::test::bytes_of("f"));
    EXPECT_EQ(platform::create_directory(to_path_string(dir / "new").c_str()), platform::MkdirResult::created);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
    // A folder that already exists counts as failed, neither as created nor as a missing parent.
    EXPECT_EQ(platform::create_directory(to_path_string(dir / "new").c_str()), platform::MkdirResult::failed);
    EXPECT_EQ(platform::create_directory(to_path_string(dir / "a" / "b").c_str()), platform::MkdirResult::path_not_found);
    // With a file in the parent's place, only success is ruled out; which failure is reported is
    // left open.
    EXPECT_NE(platform::create_directory(to_path_string(dir / "file" / "sub").c_str()), platform::MkdirResult::created);
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

struct PoolCounter {
    std::atomic<int> runs{0};
};

// The pool passes three pointers; the middle one is the context given to run_on_pool. The count is
// atomic because runs may overlap on different threads.
void count_run(void*, void* context, void*) { static_cast<PoolCounter*>(context)->runs.fetch_add(1); }

TEST(PlatformPool, RunsTheCallbackEveryTimeAndWaits) {
    PoolCounter counter;
    // The counter lives on this stack frame, so run_on_pool may return only after the last run has
    // finished with it.
    ASSERT_TRUE(platform::run_on_pool(count_run, &counter, 4));
    EXPECT_EQ(counter.runs.load(), 4);
}

TEST(PlatformPool, SeamMakesThePoolRefuse) {
    PoolCounter counter;
    platform::test_seams::set_pool_refuses(true);
    const bool ran = platform::run_on_pool(count_run, &counter, 4);
    platform::test_seams::set_pool_refuses(false);
    EXPECT_FALSE(ran);
    // A refusal must mean that nothing ran, or a caller that then does the work itself would do
    // part of it twice.
    EXPECT_EQ(counter.runs.load(), 0);
}

} // namespace
