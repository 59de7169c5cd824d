// fast_crc32 beside zlib's crc32 on the same buffers, in one process.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vesk_native.h"

namespace {

const std::vector<std::uint8_t>& buffer_of(std::size_t size) {
    static std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(64u << 20);
        std::mt19937_64 generator(42);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
        return bytes;
    }();
    (void)size;
    return data;
}

void BM_fast_crc32(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = buffer_of(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fast_crc32(data.data(), size, 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_zlib_crc32(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = buffer_of(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, data.data(), size));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_fast_crc32)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(4 << 10)->Arg(64 << 20);

} // namespace

BENCHMARK_MAIN();
