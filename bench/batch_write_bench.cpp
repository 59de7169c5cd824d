// batch_write_files on the calling thread (pool refused through the platform's
// test seam) and on the pool, beside plain C loops (fopen/fwrite/fclose, on one
// thread and on four) that write the same files. Every pass creates its files
// afresh in an empty folder, as an extraction does. Each case runs in a folder
// under the system's temporary folder ("tmp": set TMPDIR to choose the file
// system) and, where it exists, under /dev/shm ("shm", a tmpfs on Linux).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;
using vesk::test::PathString;

/// One batch of `file_count` files of `file_size` bytes in one buffer.
struct BenchBatch {
    std::vector<fs::path> files;
    std::vector<PathString> paths;
    // These point into the strings of `paths`, so `paths` must neither grow nor be destroyed while
    // a write can still use them.
    std::vector<const vesk_path_char*> path_pointers;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> crcs;
    vesk::test::Bytes buffer;

    fs::path dir;

    // The contents and CRCs are made once here, before any timing. A small batch needs 10000 *
    // 4096 = 40,960,000 bytes in one buffer, a large one 200 * 1 MiB.
    BenchBatch(const fs::path& folder, std::size_t file_count, std::uint32_t file_size)
        : buffer(vesk::test::random_bytes(file_count * file_size, 11)), dir(folder) {
        fs::create_directories(dir);
        for (std::size_t i = 0; i < file_count; ++i) {
            files.push_back(dir / ("f" + std::to_string(i)));
            paths.push_back(vesk::test::to_path_string(files.back()));
            sizes.push_back(file_size);
            // Offsets count from the start of the whole buffer, so with 4096-byte files number 3
            // starts at 12288.
            offsets.push_back(std::uint64_t{file_size} * i);
            crcs.push_back(static_cast<std::uint32_t>(crc32_z(0, buffer.data() + offsets.back(), file_size)));
        }
        // The pointers are taken only once `paths` is complete, because growth of the vector moves
        // its strings, and a short string held inside its own object would then change address.
        for (const auto& path : paths) path_pointers.push_back(path.c_str());
    }

    /// Empties the folder, so that the next pass creates every file.
    void clear() const {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    /// Writes the files in calls of at most `per_call` files each.
    bool write(std::size_t per_call) {
        // `per_call` must not be zero, or `first` would never advance. With 10,000 files and 16
        // per call this makes 625 calls; a `per_call` equal to the file count makes one.
        for (std::size_t first = 0; first < files.size(); first += per_call) {
            const auto n = static_cast<std::uint32_t>(std::min(per_call, files.size() - first));
            // The per-file arrays advance by `first`, but the buffer pointer does not, since the
            // offsets are already relative to the whole buffer.
            if (batch_write_files(path_pointers.data() + first, sizes.data() + first, offsets.data() + first,
                                  crcs.data() + first, nullptr, n, buffer.data(), nullptr, nullptr) != WRITE_OK) {
                return false;
            }
        }
        return true;
    }

    /// fopen/fwrite/fclose over files [first, last).
    bool write_with_stdio(std::size_t first, std::size_t last) const {
        bool ok = true;
        for (std::size_t i = first; i < last; ++i) {
            std::FILE* out = std::fopen(files[i].string().c_str(), "wb");
            if (out == nullptr) return false;
            // `ok` stands last so that the write still runs after an earlier failure; placed
            // first, it would short-circuit and skip the work.
            ok = std::fwrite(buffer.data() + offsets[i], 1, sizes[i], out) == sizes[i] && ok;
            // fclose flushes what stdio still holds, so a write error may first show here. It runs
            // whatever `ok` says, so each opened file is closed.
            ok = std::fclose(out) == 0 && ok;
        }
        return ok;
    }

    // Splits the files into consecutive ranges, one per thread, rounding the share up so that none
    // is left over: 200 files on 4 threads give 50 each, and 10 files would give 3, 3, 3 and 1.
    // `thread_count` must not be zero.
    bool write_with_stdio_threads(unsigned thread_count) const {
        std::vector<std::thread> threads;
        // One char per thread, not vector<bool>, whose packed bits would make neighbouring threads
        // write to the same memory.
        std::vector<char> ok(thread_count, 1);
        const std::size_t per_thread = (files.size() + thread_count - 1) / thread_count;
        for (unsigned t = 0; t < thread_count; ++t) {
            // `t` is captured by value because the loop changes it while the threads run; the rest
            // may be captured by reference because the threads are joined before this function
            // returns.
            threads.emplace_back([&, t] {
                // Both ends are clamped to the file count, so a thread past the last file gets an
                // empty range.
                const std::size_t first = std::min(files.size(), t * per_thread);
                ok[t] = write_with_stdio(first, std::min(files.size(), first + per_thread)) ? 1 : 0;
            });
        }
        // The joins must come before `ok` is read: they make the threads' results visible here.
        for (auto& thread : threads) thread.join();
        for (char each : ok) {
            if (each == 0) return false;
        }
        return true;
    }
};

enum class Writer { calling_thread, pool, pool_calls_of_16, stdio_loop, stdio_four_threads };

// Makes one timed pass over the batch with the chosen writer and returns false if a write failed.
bool write_once(BenchBatch& batch, Writer writer) {
    switch (writer) {
    case Writer::calling_thread: {
        // The refusal is switched on only around this write and then off again, otherwise the pool
        // cases that run later would be measured without the pool.
        vesk::platform::test_seams::set_pool_refuses(true);
        const bool ok = batch.write(batch.files.size());
        vesk::platform::test_seams::set_pool_refuses(false);
        return ok;
    }
    case Writer::pool:
        return batch.write(batch.files.size());
    case Writer::pool_calls_of_16:
        return batch.write(16);
    case Writer::stdio_loop:
        return batch.write_with_stdio(0, batch.files.size());
    case Writer::stdio_four_threads:
        return batch.write_with_stdio_threads(4);
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here.
    return false;
}

/// A folder of the bench's own under `base`, removed with its contents at the end.
class BenchFolder {
public:
    // The random number in the name keeps runs that share a base folder apart.
    explicit BenchFolder(const fs::path& base)
        : path_(base / ("vesk-bench-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path_);
    }
    // The error_code overload reports a failed removal through `ignored` instead of throwing a
    // filesystem_error out of a destructor.
    ~BenchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time, possibly while the other object still
    // uses it.
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void run(benchmark::State& state, const fs::path& base, Writer writer, std::size_t file_count,
         std::uint32_t file_size) {
    // Declared before `batch`, so it is destroyed after it. The batch works in the subfolder
    // "out", which clear() can delete and recreate without touching this folder.
    const BenchFolder folder(base);
    BenchBatch batch(folder.path() / "out", file_count, file_size);
    for (auto _ : state) {
        // Deleting the previous pass's files is kept out of the time; only the creation and
        // writing are measured.
        state.PauseTiming();
        batch.clear();
        state.ResumeTiming();
        if (!write_once(batch, writer)) {
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            state.SkipWithError("a write failed");
            break;
        }
    }
    const double files = static_cast<double>(state.iterations()) * static_cast<double>(file_count);
    state.counters["files/s"] = benchmark::Counter(files, benchmark::Counter::kIsRate);
    state.counters["us/file"] = benchmark::Counter(files, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // MB means 10^6 bytes here, so one small pass counts as 40.96 MB.
    state.counters["MB/s"] = benchmark::Counter(files * file_size / 1e6, benchmark::Counter::kIsRate);
}

struct Case {
    const char* name;
    Writer writer;
    std::size_t file_count;
    std::uint32_t file_size;
};

constexpr std::size_t small_count = 10000;
constexpr std::uint32_t small_size = 4096;
constexpr std::size_t large_count = 200;
constexpr std::uint32_t large_size = 1u << 20;

constexpr Case cases[] = {
    {"small_calling_thread", Writer::calling_thread, small_count, small_size},
    {"small_pool", Writer::pool, small_count, small_size},
    {"small_pool_calls_of_16", Writer::pool_calls_of_16, small_count, small_size},
    {"small_stdio_loop", Writer::stdio_loop, small_count, small_size},
    {"small_stdio_four_threads", Writer::stdio_four_threads, small_count, small_size},
    {"large_calling_thread", Writer::calling_thread, large_count, large_size},
    {"large_pool", Writer::pool, large_count, large_size},
    {"large_stdio_loop", Writer::stdio_loop, large_count, large_size},
    {"large_stdio_four_threads", Writer::stdio_four_threads, large_count, large_size},
};

} // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, fs::path>> places = {{"tmp", fs::temp_directory_path()}};
    std::error_code missing;
    // With the error_code overload an absent folder yields false instead of an exception, and the
    // "shm" cases are simply not registered.
    if (fs::is_directory("/dev/shm", missing)) places.emplace_back("shm", "/dev/shm");
    for (const auto& [place, base] : places) {
        for (const Case& each : cases) {
            // Registered at run time because the places depend on the machine; a name reads like
            // "BM_small_pool/tmp". The lambda copies `base` and `each`, so it doesn't depend on
            // the loop's variables when it runs later. Real time is used because the calling
            // thread's CPU time would leave out the work of other threads.
            benchmark::RegisterBenchmark(("BM_" + std::string(each.name) + "/" + place).c_str(),
                                         [base = base, each](benchmark::State& state) {
                                             run(state, base, each.writer, each.file_count, each.file_size);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
