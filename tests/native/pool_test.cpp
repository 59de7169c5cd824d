// The platform layer's worker pool under the loads the batch writer puts on it:
// many callers at once, a run that asks for more work, and (POSIX) forks, one of
// them in the middle of a pooled write.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"
#include "support/write_batch.hpp"
#include "vesk_native.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace platform = vesk::platform;

void count_run(void*, void* counter, void*) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

TEST(WorkerPool, ManyCallersAtOnceEachGetAllTheirRunsBeforeReturning) {
    constexpr int callers = 8;
    constexpr int calls = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&] {
            for (int c = 0; c < calls; ++c) {
                std::atomic<int> runs{0};
                if (!platform::run_on_pool(count_run, &runs, 4) || runs.load() != 4) wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, MoreRunsThanWorkersAllRun) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(platform::run_on_pool(count_run, &runs, 16));
    EXPECT_EQ(runs.load(), 16);
}

#if !defined(_WIN32)
struct Nested {
    std::atomic<int> refused{0};
    std::atomic<int> inner_runs{0};
};

void ask_for_more(void*, void* context, void*) {
    auto* nested = static_cast<Nested*>(context);
    if (!platform::run_on_pool(count_run, &nested->inner_runs, 4)) nested->refused.fetch_add(1);
}

TEST(WorkerPool, ARunThatAsksThePoolForMoreIsToldToDoItItself) {
    // Waiting inside a run for runs queued behind it could never end.
    Nested nested;
    ASSERT_TRUE(platform::run_on_pool(ask_for_more, &nested, 4));
    EXPECT_EQ(nested.refused.load(), 4);
    EXPECT_EQ(nested.inner_runs.load(), 0);
}

#if !defined(__SANITIZE_THREAD__) // ThreadSanitizer forbids new threads after a fork
/// A run that waits until all four runs have started: once it returns, every
/// worker has finished starting up and is idle again.
void meet_the_others(void*, void* arrived, void*) {
    auto* count = static_cast<std::atomic<int>*>(arrived);
    count->fetch_add(1);
    while (count->load() < 4) {
        std::this_thread::yield();
    }
}

TEST(WorkerPool, AForkedChildGetsAWorkingPoolOfItsOwn) {
    // All four workers running and idle, so that no thread of the parent is
    // inside the allocator when it forks (a sanitizer's allocator is not fork-safe).
    std::atomic<int> arrived{0};
    ASSERT_TRUE(platform::run_on_pool(meet_the_others, &arrived, 4));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30); // a pool that waits for the parent's workers would hang here
        std::atomic<int> runs{0};
        const bool ran = platform::run_on_pool(count_run, &runs, 4);
        _exit(ran && runs.load() == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::atomic<int> runs{0};
    EXPECT_TRUE(platform::run_on_pool(count_run, &runs, 4));
    EXPECT_EQ(runs.load(), 4);
}
#endif

/// Files of 1 MiB each in one batch: on the pool, four of them are open at
/// almost any moment of a write.
vesk::test::WriteBatch pooled_batch(const vesk::test::TempDir& dir, std::size_t count) {
    vesk::test::WriteBatch batch;
    for (std::size_t i = 0; i < count; ++i) {
        const auto seed = static_cast<std::uint32_t>(5 + i);
        batch.add(dir / ("f" + std::to_string(i)), vesk::test::random_bytes(1u << 20, seed));
    }
    return batch;
}

TEST(WorkerPool, AChildForkedDuringAPooledWriteHoldsNoneOfItsFiles) {
    vesk::test::TempDir dir;
    vesk::test::WriteBatch batch = pooled_batch(dir, 16);
    int first = -1;
    std::thread writer([&] { first = batch.write(nullptr, nullptr); });
    while (!std::filesystem::exists(dir / "f0")) {
        std::this_thread::yield();
    }
    int release[2];
    int ready[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Lives, without exec, as a multiprocessing worker does, until released.
        close(release[1]);
        alarm(30);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        while (read(release[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(release[0]);
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    writer.join();
    EXPECT_EQ(first, WRITE_OK);
    std::int32_t failed = 0;
    EXPECT_EQ(batch.write(&failed, nullptr), WRITE_OK) << "file " << failed << " is still held by the child";
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

} // namespace
