// A child forked without exec, as Python's multiprocessing forks its workers,
// uses the library at once: folders, a pooled write, a read through a dedup
// table and a large-file check, all after the parent has done the same, from a
// single-threaded parent and from one whose other threads are writing.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/library_workout.hpp"
#include "support/test_support.hpp"

namespace {

using vesk::test::TempDir;
using vesk::test::WorkoutFault;
using vesk::test::work_out_library;

/// A child that hangs is ended by this alarm, so its wait status shows SIGALRM.
constexpr unsigned child_seconds = 20;

/// Forks a child that works the library out in `folder` and returns its wait status.
int status_of_child_workout(const std::filesystem::path& folder, unsigned seed) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(child_seconds);
        _exit(static_cast<int>(work_out_library(folder, seed)));
    }
    // The alarm ends a child that hangs in its work; this bound, one that hangs before.
    return child < 0 ? -1 : vesk::test::wait_for_child(child, 2 * child_seconds);
}

std::string describe(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

bool exited_clean(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(ForkedChild, OfASingleThreadedParentUsesTheLibraryAtOnce) {
    TempDir dir;
    ASSERT_EQ(work_out_library(dir / "parent", 1), WorkoutFault::none);
    const int status = status_of_child_workout(dir / "child", 2);
    EXPECT_TRUE(exited_clean(status)) << describe(status);
    EXPECT_EQ(work_out_library(dir / "parent-after", 3), WorkoutFault::none);
}

/// Writes 20 small files into `folder` in one batch, which the library hands
/// to its pool: the first such call starts the pool's workers.
bool write_pooled_batch(const std::filesystem::path& folder) {
    constexpr std::uint32_t files = 20, size = 64;
    std::filesystem::create_directories(folder);
    vesk::test::Bytes bytes = vesk::test::random_bytes(std::size_t{files} * size, 7);
    std::vector<vesk::test::PathString> paths;
    std::vector<const vesk_path_char*> names;
    std::vector<std::uint32_t> sizes(files, size);
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    for (std::uint32_t i = 0; i < files; ++i) {
        paths.push_back(vesk::test::to_path_string(folder / ("f" + std::to_string(i))));
        offsets.push_back(std::uint64_t{i} * size);
        crcs.push_back(fast_crc32(bytes.data() + offsets.back(), size, 0));
    }
    for (const auto& path : paths) names.push_back(path.c_str());
    return batch_write_files(names.data(), sizes.data(), offsets.data(), crcs.data(), nullptr, files, bytes.data(),
                             nullptr, nullptr) == WRITE_OK;
}

// The first pooled call returns once its runs have ended, which may be before
// every worker it started has got through its thread's start. A fork right
// then must not leave the child a lock that a starting worker held.
TEST(ForkedChild, ForkedRightAfterThePoolFirstStartedUsesTheLibraryAtOnce) {
    TempDir dir;
    for (int round = 0; round < 150; ++round) {
        const std::filesystem::path folder = dir / std::to_string(round);
        const pid_t fresh = fork(); // a process whose pool has never started
        if (fresh == 0) {
            alarm(child_seconds);
            // On one processor the workers start one after another, so the
            // call may well return while some are still starting.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
            (void)sched_setaffinity(0, sizeof one, &one);
            if (!write_pooled_batch(folder / "first")) {
                _exit(3);
            }
            const int status = status_of_child_workout(folder / "child", 4);
            _exit(exited_clean(status) ? 0 : 4);
        }
        ASSERT_GT(fresh, 0);
        const int status = vesk::test::wait_for_child(fresh, 3 * child_seconds);
        ASSERT_TRUE(exited_clean(status)) << "round " << round << ": " << describe(status);
    }
}

TEST(ForkedChild, OfAParentWhoseThreadsWriteUsesTheLibraryAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator may be caught locked by a fork from a threaded parent";
#endif
    TempDir dir;
    constexpr int writers = 3;
    constexpr int children = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> faulted{0};
    std::vector<WorkoutFault> writer_faults(writers, WorkoutFault::none);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (unsigned round = 0; !stop.load() && writer_faults[w] == WorkoutFault::none; ++round) {
                writer_faults[w] = work_out_library(dir / ("writer" + std::to_string(w)) / std::to_string(round),
                                                    100 * w + round);
                if (writer_faults[w] != WorkoutFault::none) faulted.fetch_add(1);
                rounds.fetch_add(1);
            }
        });
    }
    std::vector<int> statuses;
    for (int c = 0; c < children && faulted.load() == 0; ++c) {
        // Each fork lands while the writers are somewhere inside their calls. A
        // writer that faults stops, so the wait ends with the first fault too.
        const int before = rounds.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(child_seconds);
        while (rounds.load() == before && faulted.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        statuses.push_back(status_of_child_workout(dir / ("child" + std::to_string(c)), 1000 + c));
    }
    stop.store(true);
    for (auto& thread : threads) thread.join();
    for (std::size_t c = 0; c < statuses.size(); ++c) {
        EXPECT_TRUE(exited_clean(statuses[c])) << "child " << c << ": " << describe(statuses[c]);
    }
    for (int w = 0; w < writers; ++w) EXPECT_EQ(writer_faults[w], WorkoutFault::none) << "writer " << w;
}

} // namespace

#endif // !_WIN32
