// A child forked while a thread of the parent has a file open for writing must
// not keep that file from the parent. An application's child handler, added
// before the library adds its own, runs first in the child and sleeps there, so
// the child keeps the parent's copies open for as long as it sleeps; the
// parent's writer thread, which did not fork, finishes its write, reads the
// file back and writes it again at once. A program of its own, so that the
// handler is added before the library's first call and only once.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"
#include "support/write_batch.hpp"
#include "vesk_native.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vesk::test::Bytes;
using vesk::test::PathString;
using vesk::test::TempDir;
using vesk::test::WriteBatch;

constexpr auto child_sleep = 300ms;

/// Set by a test that wants to know how many descriptors the child holds as
/// its first handler runs, before the library's has closed anything.
std::atomic<bool> count_in_child{false};
int descriptors_in_child = -1;
/// Set by a test whose child must stop before the library's handler runs.
std::atomic<bool> stop_in_child{false};

int open_descriptors();

void sleep_in_child() {
    if (count_in_child.load()) descriptors_in_child = open_descriptors();
    if (stop_in_child.load()) raise(SIGSTOP);
    std::this_thread::sleep_for(child_sleep);
}

// Added while the program starts, before any test touches the library.
const bool handler_added = pthread_atfork(nullptr, nullptr, sleep_in_child) == 0;

/// Waits a bounded time for the child; true when it exited 0.
bool child_exited_clean(pid_t child) {
    const int status = vesk::test::wait_for_child(child, 20);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Reads one file whole with batch_read_files; true when it came back stored.
bool read_back(const std::filesystem::path& path, std::uint32_t size) {
    const PathString name = vesk::test::to_path_string(path);
    const vesk_path_char* paths[] = {name.c_str()};
    const std::int32_t id = 0;
    Bytes buffer(size + std::size_t{64});
    std::uint32_t crc = 0;
    std::int32_t duplicate_of = -1;
    std::uint8_t status = 0xEE;
    batch_read_files(paths, &size, &id, nullptr, nullptr, 1, nullptr, buffer.data(), size, &crc, &duplicate_of,
                     &status);
    return status == FILE_STORED;
}

/// What the writer thread saw: its first write, the read back, the write again.
struct WriterSteps {
    std::int32_t first_write = 1;
    bool read_back = false;
    std::int32_t second_write = 1;
};

bool has_bytes(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return !error && size > 0;
}

/// The number of descriptors this process has open.
int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count - 1; // the iterator's own
}

TEST(ForkWithAFileOpen, LeavesTheParentsWriterItsFile) {
    ASSERT_TRUE(handler_added);
    TempDir dir;
    const std::filesystem::path path = dir / "large.bin";
    // The fork must land while the file is open: the size doubles until it does.
    bool caught_open = false;
    for (std::uint32_t size = 32u << 20; !caught_open && size <= (256u << 20); size *= 2) {
        std::filesystem::remove(path);
        WriteBatch batch;
        batch.add(path, vesk::test::random_bytes(size, size));
        std::atomic<bool> first_done{false};
        auto writer = std::async(std::launch::async, [&] {
            WriterSteps steps;
            steps.first_write = batch.write(nullptr, nullptr);
            first_done.store(true);
            steps.read_back = read_back(path, size);
            steps.second_write = batch.write(nullptr, nullptr);
            return steps;
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!first_done.load() && !has_bytes(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const bool still_writing = !first_done.load();
        const pid_t child = fork();
        if (child == 0) _exit(0);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(child_exited_clean(child));
        ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
        const WriterSteps steps = writer.get();
        EXPECT_EQ(steps.first_write, WRITE_OK);
        if (!still_writing) continue;
        caught_open = true;
        EXPECT_TRUE(steps.read_back) << "the child still held the file the writer had just closed";
        EXPECT_EQ(steps.second_write, WRITE_OK) << "the child still held the file the writer had just closed";
    }
    EXPECT_TRUE(caught_open) << "every write ended before the fork";
}

// With no file of the library's open there is nothing to wait for: the prepare
// handler makes no pipe, so the child starts with the parent's descriptors and
// no more, and the parent does not wait for it.
TEST(ForkWithAFileOpen, WithNoFileOpenMakesNoPipe) {
    ASSERT_TRUE(handler_added);
    const int in_parent = open_descriptors();
    count_in_child.store(true);
    const pid_t child = fork();
    if (child == 0) _exit(descriptors_in_child == in_parent ? 0 : 1);
    count_in_child.store(false);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(child_exited_clean(child)) << "the child held more descriptors than the parent had";
}

// A child that never gets as far as closing the parent's files holds the
// parent's fork up for a few seconds at most; the parent then goes on.
TEST(ForkWithAFileOpen, AChildThatNeverLetsGoHoldsTheParentUpOnlyForAWhile) {
    ASSERT_TRUE(handler_added);
    TempDir dir;
    vesk::platform::File held = vesk::platform::create_for_write(vesk::test::to_path_string(dir / "held").c_str());
    ASSERT_TRUE(held.is_open());
    stop_in_child.store(true);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    stop_in_child.store(false);
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    vesk::test::wait_for_child(child, 20);
    held.close();
    EXPECT_TRUE(vesk::platform::create_for_write(vesk::test::to_path_string(dir / "held").c_str()).is_open());
}

/// Forks, has the child call `in_child` and exit with its result, and tells
/// whether it exited 0.
template <typename Work>
bool child_succeeds(Work in_child) {
    const pid_t child = fork();
    if (child == 0) _exit(in_child() ? 0 : 1);
    return child > 0 && child_exited_clean(child);
}

/// What one run of forkers beside a busy writer saw.
struct ForkersOutcome {
    std::vector<int> clean_children; // per forking thread, of `rounds_per_forker`
    int writes_failed = 0;
    int descriptors_before = 0;
    int descriptors_after = 0;
};

constexpr int forkers = 4;
constexpr int rounds_per_forker = 3;

/// Forks from several threads at once while a writer keeps rewriting a file;
/// each child writes a file of its own and forks again with it open. With
/// `spawn`, another thread keeps starting a program with posix_spawn, which
/// runs no fork handlers, meanwhile.
ForkersOutcome fork_beside_a_writer(const TempDir& dir, bool spawn) {
    ForkersOutcome outcome;
    outcome.descriptors_before = open_descriptors();
    std::atomic<bool> stop{false};
    std::atomic<int> writes_failed{0};
    std::thread writer([&] {
        WriteBatch batch;
        batch.add(dir / "busy.bin", vesk::test::random_bytes(4u << 20, 7));
        while (!stop.load()) {
            if (batch.write(nullptr, nullptr) != WRITE_OK) writes_failed.fetch_add(1);
        }
    });
    std::thread spawner([&] {
        while (spawn && !stop.load()) {
            pid_t spawned = -1;
            char name[] = "true";
            char* argv[] = {name, nullptr};
            if (posix_spawnp(&spawned, "true", nullptr, nullptr, argv, environ) == 0) {
                child_exited_clean(spawned);
            }
        }
    });
    std::vector<std::future<int>> forked;
    for (int f = 0; f < forkers; ++f) {
        forked.push_back(std::async(std::launch::async, [&, f] {
            int clean = 0;
            for (int round = 0; round < rounds_per_forker; ++round) {
                const auto own = dir / ("child" + std::to_string(f) + "-" + std::to_string(round));
                clean += child_succeeds([&] {
                    WriteBatch mine;
                    mine.add(own, vesk::test::random_bytes(1u << 20, f));
                    auto write = std::async(std::launch::async, [&] { return mine.write(nullptr, nullptr); });
                    const bool grandchild = child_succeeds([&] {
                        WriteBatch small;
                        small.add(own.string() + ".grandchild", vesk::test::bytes_of("from the grandchild"));
                        return small.write(nullptr, nullptr) == WRITE_OK;
                    });
                    return grandchild && write.get() == WRITE_OK && mine.write(nullptr, nullptr) == WRITE_OK;
                });
            }
            return clean;
        }));
    }
    for (auto& one : forked) {
        if (one.wait_for(120s) != std::future_status::ready) {
            std::abort(); // a forker that hangs cannot be joined: end the program rather than wait
        }
        outcome.clean_children.push_back(one.get());
    }
    stop.store(true);
    writer.join();
    spawner.join();
    outcome.writes_failed = writes_failed.load();
    outcome.descriptors_after = open_descriptors();
    return outcome;
}

// Forks from many threads at once and a child that forks again with a file of
// its own open: every child works, and the parent's writer never finds its file
// held.
TEST(ForkWithAFileOpen, FromManyThreadsAtOnceAndAgainInTheChild) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator may be caught locked by a fork from a threaded parent";
#endif
    ASSERT_TRUE(handler_added);
    TempDir dir;
    const ForkersOutcome outcome = fork_beside_a_writer(dir, false);
    EXPECT_EQ(outcome.clean_children, std::vector<int>(forkers, rounds_per_forker));
    EXPECT_EQ(outcome.writes_failed, 0);
    EXPECT_EQ(outcome.descriptors_after, outcome.descriptors_before);
}

// A program spawned on another thread meanwhile holds no fork up and keeps no
// end of the pipe behind which the parent waits. It does share the parent's
// files until it execs, as any process made without the fork handlers does, so
// the writer's failures are not counted here.
TEST(ForkWithAFileOpen, BesideAProgramSpawnedOnAnotherThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator may be caught locked by a fork from a threaded parent";
#endif
    ASSERT_TRUE(handler_added);
    TempDir dir;
    const ForkersOutcome outcome = fork_beside_a_writer(dir, true);
    EXPECT_EQ(outcome.clean_children, std::vector<int>(forkers, rounds_per_forker));
    EXPECT_EQ(outcome.descriptors_after, outcome.descriptors_before);
}

} // namespace

#endif // !_WIN32
