// The pipeline's stages on threads of their own, and the whole roundtrip over
// them: on a machine of one and of two processor threads, where a pool sized
// by the core count is smaller than the stages, and with no thread at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bounded.hpp"
#include "command.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/stage.hpp"
#include "test_thread_start.hpp"

namespace vesk::cli::roundtrip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ThreadLimits;
using testing::within;

TEST(Stage, WorksOnEveryItemInOrderOnItsThreadOrInlineWhenRefused) {
    for (const int allowed : {-1, 0}) {
        const ThreadLimits limits(allowed, 4);
        std::vector<int> seen;
        std::thread::id giver, worker;
        within(60s, "a stage", [&] {
            giver = std::this_thread::get_id();
            Stage<int> stage([&](int& item) {
                worker = std::this_thread::get_id();
                seen.push_back(item);
            });
            for (int i = 0; i < 100; ++i) {
                stage.give(i);
            }
            stage.finish();
        });
        ASSERT_EQ(seen.size(), 100u);
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
        }
        EXPECT_EQ(worker == giver, allowed == 0) << "allowed " << allowed;
    }
}

TEST(Stage, AnExceptionEndsNoItemsWorkAndFinishRethrowsTheFirst) {
    for (const int allowed : {-1, 0}) { // on its thread, and inline
        const ThreadLimits limits(allowed, 4);
        std::atomic<int> worked{0};
        try {
            within(60s, "a stage that throws", [&] {
                Stage<int> stage([&](int& item) {
                    ++worked;
                    if (item == 3 || item == 5) {
                        throw std::runtime_error("item " + std::to_string(item));
                    }
                });
                for (int i = 0; i < 8; ++i) {
                    stage.give(i); // inline too, nothing comes out here
                }
                stage.finish();
            });
            ADD_FAILURE() << "nothing was rethrown";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "item 3");
        }
        EXPECT_EQ(worked, 8) << "allowed " << allowed;
    }
}

/// A tree for a roundtrip in small batches: files of many sizes in every
/// packing class, duplicates within a batch and across batches, and files
/// large enough to be read in a batch of their own or streamed.
fs::path make_tree(const fs::path& root) {
    const fs::path source = root / "source";
    fs::create_directories(source / "sub");
    std::mt19937 random(7);
    auto write = [&](const fs::path& path, std::size_t size, std::uint32_t seed) {
        std::mt19937 bytes(seed);
        std::string data(size, '\0');
        for (auto& c : data) {
            c = static_cast<char>(bytes());
        }
        std::ofstream(path, std::ios::binary) << data;
    };
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::size_t size = 100 + random() % 6000;
        write(source / ("f" + std::to_string(i)), size, i);
        write(source / "sub" / ("copy" + std::to_string(i)), size, i); // a duplicate, often of an earlier batch
    }
    write(source / "own_batch", 40 * 1024, 1000);    // over a batch, within 16 batch sizes
    write(source / "streamed", 200 * 1024, 1001);    // past 16 batch sizes: copied in chunks
    write(source / "sub" / "streamed_again", 200 * 1024, 1001);
    return source;
}

struct Machine {
    int threads_allowed;
    unsigned processors;
};

class WholeRoundtrip : public ::testing::TestWithParam<Machine> {};

TEST_P(WholeRoundtrip, EndsWithEverythingBackOnAPoolSmallerThanItsStages) {
    const ThreadLimits limits(GetParam().threads_allowed, GetParam().processors);
    const fs::path root = fs::temp_directory_path() /
                          ("vesk-pipeline-test-" + std::to_string(GetParam().threads_allowed) + "-" +
                           std::to_string(GetParam().processors) + "-" + std::to_string(std::random_device{}()));
    fs::remove_all(root);
    const fs::path source = make_tree(root);
    int code = -1;
    within(120s, "the roundtrip", [&] {
        code = run_roundtrip({"-q", "--batch-size=8K", source, root / "dest"});
    });
    EXPECT_EQ(code, exit_ok);
    std::error_code error;
    fs::remove_all(root, error);
}

INSTANTIATE_TEST_SUITE_P(Threads, WholeRoundtrip,
                         ::testing::Values(Machine{-1, 1}, Machine{-1, 2}, Machine{0, 2}),
                         [](const ::testing::TestParamInfo<Machine>& machine) {
                             const bool threads = machine.param.threads_allowed < 0;
                             return std::string(threads ? "Threads" : "NoThread") + "On" +
                                    std::to_string(machine.param.processors) + "Processors";
                         });

} // namespace
} // namespace vesk::cli::roundtrip
