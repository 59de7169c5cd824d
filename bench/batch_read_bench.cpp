// batch_read_files from the page cache, beside a plain loop that opens, reads
// into the batch buffer, closes and CRCs the same files with the system calls
// and zlib. The batch path also fingerprints and looks each file up, checks the
// type and takes a sharing lock. BM_batch_vs_plain alternates the two in every
// iteration, with and without a table, and reports the plain loop's time over
// the batch's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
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

/// The arrays of one batch_read_files call over a FileSet.
struct BatchCall {
    const FileSet& files;
    std::uint32_t count;
    std::vector<std::int32_t> ids;
    std::vector<std::uint8_t> flags;
    std::vector<std::uint32_t> crcs;
    std::vector<std::int32_t> duplicates;
    std::vector<std::uint8_t> status;
    std::vector<std::uint8_t> buffer;

    explicit BatchCall(const FileSet& set)
        : files(set), count(static_cast<std::uint32_t>(set.sizes.size())), ids(count), flags(count, 1), crcs(count),
          duplicates(count), status(count), buffer(set.total()) {
        for (std::uint32_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(i);
    }
    std::uint64_t run(DedupTable* table) {
        return batch_read_files(files.path_pointers.data(), files.sizes.data(), ids.data(), flags.data(), nullptr,
                                count, table, buffer.data(), buffer.size(), crcs.data(), duplicates.data(),
                                status.data());
    }
};

/// What a caller without the library does to pack the same batch: open, read
/// into the batch buffer, close, CRC with zlib.
std::uint32_t plain_loop(const FileSet& files, std::uint8_t* packed) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < files.native_paths.size(); ++i) {
        const int fd = ::open(files.native_paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = ::read(fd, packed, files.sizes[i]);
        ::close(fd);
        if (got <= 0) continue;
        sum += static_cast<std::uint32_t>(crc32_z(0, packed, static_cast<std::size_t>(got)));
        packed += got;
    }
    return sum;
}

void BM_batch_read_files(benchmark::State& state) {
    FileSet& files = files_of(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    BatchCall call(files);
    for (auto _ : state) {
        // A fresh table each time, so every file is new and stored, as in a first backup.
        state.PauseTiming();
        DedupTable* table = dedup_create(2 * call.count);
        state.ResumeTiming();
        benchmark::DoNotOptimize(call.run(table));
        state.PauseTiming();
        dedup_destroy(table);
        state.ResumeTiming();
    }
    set_rates(state, files);
}

void BM_plain_c_loop(benchmark::State& state) {
    FileSet& files = files_of(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    std::vector<std::uint8_t> packed(files.total());
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain_loop(files, packed.data()));
        benchmark::DoNotOptimize(packed.data());
    }
    set_rates(state, files);
}

void BM_batch_vs_plain(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    FileSet& files = files_of(static_cast<int>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
    BatchCall call(files);
    std::vector<std::uint8_t> packed(files.total());
    double batch_seconds = 0, plain_seconds = 0;
    const bool with_table = state.range(2) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        DedupTable* table = with_table ? dedup_create(2 * call.count) : nullptr;
        state.ResumeTiming();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(call.run(table));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(plain_loop(files, packed.data()));
        const auto t2 = Clock::now();
        state.PauseTiming();
        dedup_destroy(table);
        state.ResumeTiming();
        batch_seconds += std::chrono::duration<double>(t1 - t0).count();
        plain_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double file_count = static_cast<double>(state.iterations()) * static_cast<double>(files.sizes.size());
    state.counters["batch_us/file"] = batch_seconds * 1e6 / file_count;
    state.counters["plain_us/file"] = plain_seconds * 1e6 / file_count;
    state.counters["plain/batch"] = plain_seconds / batch_seconds;
}

BENCHMARK(BM_batch_read_files)->Args({10000, 4096})->Args({200, 1 << 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_c_loop)->Args({10000, 4096})->Args({200, 1 << 20})->Unit(benchmark::kMillisecond);
// The third argument: 1 fingerprints and looks up every file in a table, 0 reads
// and CRCs alone, as the plain loop does.
BENCHMARK(BM_batch_vs_plain)
    ->Args({10000, 4096, 1})
    ->Args({10000, 4096, 0})
    ->Args({200, 1 << 20, 1})
    ->Args({200, 1 << 20, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
