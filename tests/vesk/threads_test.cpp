// The thread tool: every job runs once, a refused thread's work runs on the
// thread that asked, and the first exception comes back after all has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bounded.hpp"
#include "test_thread_start.hpp"
#include "threads.hpp"

namespace vesk::cli {
namespace {

using namespace std::chrono_literals;
using testing::ThreadLimits;
using testing::within;

/// Which thread ran each job, and how often each ran.
struct Record {
    std::mutex lock;
    std::vector<std::thread::id> ran_on;
    std::vector<int> times;

    // Counts start at 0, so a job left out shows as 0 and one run twice as 2.
    explicit Record(std::size_t jobs) : ran_on(jobs), times(jobs, 0) {}
    // Jobs may call this from several threads at once; the test reads both vectors without the
    // lock, after the run has returned.
    void note(std::size_t job) {
        const std::lock_guard<std::mutex> hold(lock);
        ran_on[job] = std::this_thread::get_id();
        ++times[job];
    }
};

struct Refusal {
    int allowed;           // threads that may start
    std::size_t on_caller; // jobs that then run on the calling thread
};

// GoogleTest allows only letters, digits and underscores in these names, so -1 gets a word in
// place of its minus sign, while 1 gives 1Threads.
std::string refusal_name(const ::testing::TestParamInfo<Refusal>& refusal) {
    return refusal.param.allowed < 0 ? std::string("AnyThreads") : std::to_string(refusal.param.allowed) + "Threads";
}

class RunEachOnOwnThread : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunEachOnOwnThread, RunsEveryJobOnceAndARefusedThreadsJobOnTheCaller) {
    // Needs a name: an unnamed temporary would put the defaults back before the run began.
    const ThreadLimits limits(GetParam().allowed, 4);
    constexpr std::size_t jobs = 4;
    Record record(jobs);
    within(60s, "run_each_on_own_thread",
           [&] { run_each_on_own_thread(jobs, [&](std::size_t i) { record.note(i); }); });
    // within's thread is the caller here.
    const std::thread::id caller = record.ran_on[0];
    std::size_t on_caller = 0;
    std::set<std::thread::id> others;
    for (std::size_t i = 0; i < jobs; ++i) {
        EXPECT_EQ(record.times[i], 1) << "job " << i;
        if (record.ran_on[i] == caller) {
            ++on_caller;
        } else {
            others.insert(record.ran_on[i]);
        }
    }
    EXPECT_EQ(on_caller, GetParam().on_caller);
    // The set merges equal ids, so two jobs sharing a thread other than the caller's would leave
    // it short. With one thread allowed it must hold 4 - 3 = 1.
    EXPECT_EQ(others.size(), jobs - on_caller) << "each job not on the caller has a thread of its own";
}

// One of the four jobs stays on the caller even without a limit. With one thread allowed, two more
// are refused and join it, giving 3; with none, all 4 run there.
INSTANTIATE_TEST_SUITE_P(Threads, RunEachOnOwnThread,
                         ::testing::Values(Refusal{-1, 1}, Refusal{1, 3}, Refusal{0, 4}), refusal_name);

TEST(RunEachOnOwnThread, RethrowsTheFirstExceptionOnceEveryJobHasEnded) {
    for (const int allowed : {-1, 0}) { // thrown on a thread of its own, and inline
        const ThreadLimits limits(allowed, 4);
        std::atomic<int> ended{0};
        auto run = [&] {
            run_each_on_own_thread(3, [&](std::size_t i) {
                if (i == 1) {
                    throw std::runtime_error("job 1");
                }
                // Keeps the other jobs busy while job 1 throws on its own thread, so a rethrow
                // that did not wait for them would find ended below 2.
                std::this_thread::sleep_for(20ms);
                ++ended;
            });
        };
        try {
            within(60s, "a job that throws", run);
            ADD_FAILURE() << "nothing was rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "job 1");
        }
        // Job 1 throws before it can count itself, which leaves jobs 0 and 2.
        EXPECT_EQ(ended, 2) << "allowed " << allowed << ": the other jobs ran to their end";
    }
}

TEST(ParallelFor, RunsEveryIndexOnceOnTheCallerAloneWhenNoThreadCanBeHad) {
    const ThreadLimits limits(0, 4);
    std::vector<std::thread::id> ran_on(64);
    std::vector<int> times(64, 0);
    std::thread::id caller;
    within(60s, "parallel_for", [&] {
        // Taken inside the lambda because within runs it on a thread other than the test body's.
        caller = std::this_thread::get_id();
        parallel_for(ran_on.size(), 4, [&](std::size_t i) {
            ran_on[i] = std::this_thread::get_id();
            ++times[i];
        });
    });
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
        EXPECT_EQ(times[i], 1);
        EXPECT_EQ(ran_on[i], caller);
    }
}

TEST(ParallelFor, RethrowsATasksExceptionFromAPoolThreadAndInline) {
    for (const int allowed : {-1, 0}) {
        const ThreadLimits limits(allowed, 4);
        std::atomic<int> calls{0};
        try {
            within(60s, "parallel_for", [&] {
                parallel_for(1000, 4, [&](std::size_t i) {
                    ++calls;
                    if (i == 10) {
                        throw std::runtime_error("task 10");
                    }
                    // Without the pause the other threads could use up all 1000 indices before the
                    // failure at index 10 stopped them, and the bound below would fail.
                    std::this_thread::sleep_for(1ms);
                });
            });
            ADD_FAILURE() << "nothing was rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "task 10");
        }
        EXPECT_LT(calls, 1000) << "the others stopped taking indices";
    }
}

TEST(ParallelFor, ACallFromATaskRunsOnThatTasksThread) {
    // No limits are set here, so the default of -1 lets threads start, and the inner calls stay
    // put by choice, not by refusal.
    std::atomic<int> inner_elsewhere{0}, inner_calls{0};
    within(60s, "a nested parallel_for", [&] {
        parallel_for(8, 4, [&](std::size_t) {
            const auto outer = std::this_thread::get_id();
            parallel_for(8, 4, [&](std::size_t) {
                ++inner_calls;
                inner_elsewhere += std::this_thread::get_id() != outer;
            });
        });
    });
    EXPECT_EQ(inner_calls, 64);
    EXPECT_EQ(inner_elsewhere, 0);
}

TEST(FirstFailure, KeepsTheFirstAndForgetsItOnceRethrown) {
    FirstFailure failure;
    EXPECT_FALSE(failure.run([] {}));
    EXPECT_TRUE(failure.run([] { throw std::runtime_error("first"); }));
    EXPECT_TRUE(failure.run([] { throw std::logic_error("second"); }));
    EXPECT_TRUE(failure.failed());
    // The type tells which exception was kept: std::logic_error does not derive from
    // std::runtime_error, so the second one could not pass here.
    EXPECT_THROW(failure.rethrow_if_failed(), std::runtime_error);
    EXPECT_FALSE(failure.failed());
    EXPECT_NO_THROW(failure.rethrow_if_failed());
}

TEST(WorkerCount, IsTheProcessorsThreadsFromOneToEight) {
    // A count of 0 is raised to 1 and 64 is cut to 8. Only the first pair names its type; the
    // braces after it take theirs from it.
    for (const auto& [processors, workers] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {8u, 8u}, {64u, 8u}}) {
        const ThreadLimits limits(-1, processors);
        EXPECT_EQ(worker_count(), workers) << processors << " processor threads";
    }
}

} // namespace
} // namespace vesk::cli
