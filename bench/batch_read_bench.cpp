// batch_read_files from the page cache, beside a plain loop that opens, reads and
// CRCs the same files with the C library (one heap buffer per file, as such a
// loop has). The batch path also fingerprints and looks each file up.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;

struct FileSet {
    vesk::test::TempDir dir;
    std::vector<std::string> native_paths;
    std::vector<vesk::test::PathString> paths;
    std::vector<const vesk_path_char*> path_pointers;
    std::vector<std::uint32_t> sizes;

    FileSet(int count, std::uint32_t size) {
        for (int i = 0; i < count; ++i) {
            const fs::path path = dir / ("f" + std::to_string(i));
            vesk::test::write_file(path, vesk::test::random_bytes(size, static_cast<std::uint32_t>(i)));
            native_paths.push_back(path.string());
            paths.push_back(vesk::test::to_path_string(path));
            sizes.push_back(size);
        }
        for (const auto& path : paths) path_pointers.push_back(path.c_str());
    }
    std::uint64_t total() const { return std::uint64_t{sizes[0]} * sizes.size(); }
};

FileSet& files_of(int count, std::uint32_t size) {
    static std::unique_ptr<FileSet> small, large;
    auto& slot = size <= 4096 ? small : large;
    if (!slot) slot = std::make_unique<FileSet>(count, size);
    return *slot;
}

void set_rates(benchmark::State& state, const FileSet& files) {
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(files.sizes.size()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * files.total()));
}

void BM_batch_read_files(benchmark::State& state) {
    FileSet& files = files_of(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    const auto count = static_cast<std::uint32_t>(files.sizes.size());
    std::vector<std::int32_t> ids(count);
    std::vector<std::uint8_t> flags(count, 1);
    std::vector<std::uint32_t> crcs(count);
    std::vector<std::int32_t> duplicates(count);
    std::vector<std::uint8_t> status(count);
    std::vector<std::uint8_t> buffer(files.total());
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i);
    for (auto _ : state) {
        // A fresh table each time, so every file is new and stored, as in a first backup.
        state.PauseTiming();
        DedupTable* table = dedup_create(2 * count);
        state.ResumeTiming();
        benchmark::DoNotOptimize(batch_read_files(files.path_pointers.data(), files.sizes.data(), ids.data(),
                                                  flags.data(), nullptr, count, table, buffer.data(), buffer.size(),
                                                  crcs.data(), duplicates.data(), status.data()));
        state.PauseTiming();
        dedup_destroy(table);
        state.ResumeTiming();
    }
    set_rates(state, files);
}

/// What a caller without the library does to pack the same batch: read each
/// file into a buffer of its own, CRC it, and copy it into the batch buffer.
void BM_plain_c_loop(benchmark::State& state) {
    FileSet& files = files_of(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    std::vector<std::uint8_t> packed(files.total());
    for (auto _ : state) {
        std::uint32_t sum = 0;
        std::size_t used = 0;
        for (std::size_t i = 0; i < files.native_paths.size(); ++i) {
            std::FILE* file = std::fopen(files.native_paths[i].c_str(), "rb");
            auto* bytes = static_cast<std::uint8_t*>(std::malloc(files.sizes[i]));
            const std::size_t got = std::fread(bytes, 1, files.sizes[i], file);
            std::fclose(file);
            sum += fast_crc32(bytes, got, 0);
            std::memcpy(packed.data() + used, bytes, got);
            used += got;
            std::free(bytes);
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(packed.data());
    }
    set_rates(state, files);
}

BENCHMARK(BM_batch_read_files)->Args({10000, 4096})->Args({200, 1 << 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_c_loop)->Args({10000, 4096})->Args({200, 1 << 20})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
