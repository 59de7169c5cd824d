// batch_create_dirs over 10,000 paths three levels deep: once with every parent
// missing (each path makes three folders), once with every path already there
// (each path costs one failed attempt).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::PathString;

constexpr int path_count = 10000;
// Used only to compute dirs/s. It has to match the depth that paths_below builds: pN, q and r.
constexpr int levels = 3;

/// root/pN/q/r for N below path_count: no two paths share a missing parent.
std::vector<PathString> paths_below(const fs::path& root) {
    std::vector<PathString> paths;
    paths.reserve(path_count);
    for (int i = 0; i < path_count; ++i) {
        paths.push_back(vesk::test::to_path_string(root / ("p" + std::to_string(i)) / "q" / "r"));
    }
    return paths;
}

// The result borrows the strings of `paths`, which must stay alive and unchanged for as long as
// the pointers are used.
std::vector<const vesk_path_char*> pointers_to(const std::vector<PathString>& paths) {
    std::vector<const vesk_path_char*> pointers;
    for (const auto& path : paths) pointers.push_back(path.c_str());
    return pointers;
}

void set_rates(benchmark::State& state) {
    const double paths = static_cast<double>(state.iterations()) * path_count;
    state.counters["paths/s"] = benchmark::Counter(paths, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(paths));
}

// Each iteration gets a new, empty root, so that all 30,000 folders below it have to be made.
void BM_create_dirs_all_parents_missing(benchmark::State& state) {
    vesk::test::TempDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = dir / ("round" + std::to_string(round++));
        // The root itself is made outside the timed part, which leaves exactly three missing
        // levels for each path.
        fs::create_directory(root);
        const auto paths = paths_below(root);
        const auto pointers = pointers_to(paths);
        state.ResumeTiming();

        benchmark::DoNotOptimize(batch_create_dirs(pointers.data(), path_count));

        state.PauseTiming();
        // Removal is untimed too, and keeps the folders of earlier rounds from piling up on the
        // disk.
        fs::remove_all(root);
        state.ResumeTiming();
    }
    set_rates(state);
    // Counts folders rather than paths: 10,000 * 3 = 30,000 per iteration, so this is three times
    // paths/s.
    state.counters["dirs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * path_count * levels, benchmark::Counter::kIsRate);
}

void BM_create_dirs_all_existing(benchmark::State& state) {
    vesk::test::TempDir dir;
    const auto paths = paths_below(dir.path());
    const auto pointers = pointers_to(paths);
    // This untimed call creates the folders, so that even the first measured iteration finds every
    // path in place.
    batch_create_dirs(pointers.data(), path_count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(batch_create_dirs(pointers.data(), path_count));
    }
    set_rates(state);
}

// Rates are taken over wall-clock time, which includes waiting on the file system that CPU time
// would miss.
BENCHMARK(BM_create_dirs_all_parents_missing)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_create_dirs_all_existing)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
