// The one-pass content fingerprint beside fast_crc32 alone on the same buffers,
// and the streamed path (check_large_file_dedup) over a 256 MiB file that sits in
// the page cache. The keyed hash is meant to run on the vector units beside the
// CRC-32's chain of table lookups: the ratio counter says how far it does
// (1.0 = the fingerprint costs no more than the CRC-32 alone), for the code
// chosen at run time and for each lane code. One scalar SipHash in the CRC-32's
// loop, with 1-3 and with 2-4 rounds, shows what a single lane on the integer
// units costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "cpu_features.hpp"
#include "fingerprint.hpp"
#include "little_endian.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t largest_buffer = std::size_t{64} << 20;
constexpr std::uint64_t large_file_size = std::uint64_t{256} << 20;
constexpr vesk::SipKey bench_key{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};
const vesk::FingerprintKeys bench_keys = vesk::derive_fingerprint_keys(bench_key);

const std::vector<std::uint8_t>& random_buffer() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(largest_buffer);
        std::mt19937_64 generator(42);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
        return bytes;
    }();
    return data;
}

void BM_fast_crc32(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fast_crc32(data.data(), size, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_fingerprint_of(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    vesk::ensure_crc_tables();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::fingerprint_of(bench_keys, data.data(), size));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

/// The chunked form over memory in 1 MiB chunks: what the streamed path costs
/// beyond its reads.
void BM_chunked_fingerprint(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    vesk::ensure_crc_tables();
    for (auto _ : state) {
        vesk::ChunkedFingerprint fingerprint(bench_keys, size);
        for (std::size_t at = 0; at < size; at += std::size_t{1} << 20) {
            fingerprint.fold(data.data() + at, std::min(std::size_t{1} << 20, size - at));
        }
        benchmark::DoNotOptimize(fingerprint.result());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

/// One SipHash state stepped a word at a time in the CRC-32's loop of blocks.
template <class Hash>
std::uint32_t one_lane_loop(const std::uint8_t* data, std::size_t size) {
    Hash hash(bench_key, true);
    std::uint64_t blocks = size / 8;
    std::uint64_t carried = vesk::crc32_carry_start(0xFFFFFFFFu, data);
    for (; blocks > 1; --blocks, data += 8) {
        carried = vesk::crc32_carry_step(carried, data);
        hash.word(vesk::read_le64(data));
    }
    hash.word(vesk::read_le64(data));
    benchmark::DoNotOptimize(hash);
    return vesk::crc32_carry_end(carried, data);
}

/// fast_crc32 and a fingerprint loop on the same buffer, turn about, so that the
/// ratio sees the same machine state.
template <class Fingerprint>
void crc_against(benchmark::State& state, Fingerprint fingerprint) {
    using clock = std::chrono::steady_clock;
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    vesk::ensure_crc_tables();
    clock::duration crc_time{}, fingerprint_time{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(fast_crc32(data.data(), size, 0));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(fingerprint(data.data(), size));
        const auto t2 = clock::now();
        crc_time += t1 - t0;
        fingerprint_time += t2 - t1;
    }
    state.counters["ratio"] = std::chrono::duration<double>(crc_time).count() /
                              std::chrono::duration<double>(fingerprint_time).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

/// The code chosen at run time.
void BM_fingerprint_speed_relative_to_crc32(benchmark::State& state) {
    crc_against(state, [](const std::uint8_t* data, std::size_t size) {
        return vesk::fingerprint_of(bench_keys, data, size);
    });
}

template <vesk::LaneCode Code>
void BM_lanes_relative_to_crc32(benchmark::State& state) {
    if (Code == vesk::LaneCode::avx2 && !vesk::cpu_has_avx2()) {
        state.SkipWithError("no AVX2 here");
        return;
    }
    crc_against(state, [](const std::uint8_t* data, std::size_t size) {
        return vesk::fingerprint_of(bench_keys, data, size, Code);
    });
}

void BM_one_lane_siphash24_relative_to_crc32(benchmark::State& state) {
    crc_against(state, one_lane_loop<vesk::SipHash24>);
}

void BM_one_lane_siphash13_relative_to_crc32(benchmark::State& state) {
    crc_against(state, one_lane_loop<vesk::SipHash13>);
}

fs::path large_file_path() {
    return fs::temp_directory_path() / ("vesk-fingerprint-bench-" + std::to_string(::getpid()) + ".bin");
}

/// Writes the 256 MiB file once; it stays in the page cache for the runs.
bool ensure_large_file() {
    static const bool written = [] {
        const auto& data = random_buffer();
        std::ofstream out(large_file_path(), std::ios::binary | std::ios::trunc);
        for (std::uint64_t done = 0; done < large_file_size; done += data.size()) {
            out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        }
        return static_cast<bool>(out);
    }();
    return written;
}

void BM_check_large_file_dedup(benchmark::State& state) {
    if (!ensure_large_file()) {
        state.SkipWithError("cannot write the temporary file");
        return;
    }
    const std::u16string path = large_file_path().u16string();
    DedupTable* table = dedup_create(0);
    std::uint32_t crc = 0;
    std::int32_t duplicate_of = -1;
    check_large_file_dedup(path.c_str(), large_file_size, 1, table, &crc, &duplicate_of); // warm the cache
    for (auto _ : state) {
        benchmark::DoNotOptimize(check_large_file_dedup(path.c_str(), large_file_size, 2, table, &crc, &duplicate_of));
    }
    if (duplicate_of != 1) {
        state.SkipWithError("the file was not recognised as a repeat of itself");
    }
    dedup_destroy(table);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_file_size));
}

BENCHMARK(BM_fast_crc32)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_fingerprint_of)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_fingerprint_speed_relative_to_crc32)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_lanes_relative_to_crc32<vesk::LaneCode::avx2>)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_lanes_relative_to_crc32<vesk::LaneCode::sse2>)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_lanes_relative_to_crc32<vesk::LaneCode::scalar>)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_one_lane_siphash24_relative_to_crc32)->Arg(1 << 20);
BENCHMARK(BM_one_lane_siphash13_relative_to_crc32)->Arg(1 << 20);
BENCHMARK(BM_chunked_fingerprint)->Arg(64 << 20);
BENCHMARK(BM_check_large_file_dedup)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove(large_file_path(), ignored);
    return 0;
}
