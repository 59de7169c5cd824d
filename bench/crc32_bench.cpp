// fast_crc32 beside zlib's crc32 on the same buffers, in one process.
//
// BM_vs_zlib alternates the two within every iteration and reports the speed
// ratio, fast_crc32's cycles per 8-byte block (where the cycle counter can be
// read) and the latency of a dependent load in the same run. fast_crc32 is a
// chain of dependent loads and zlib's braided CRC is not, so on a core that
// another guest shares zlib slows more and the ratio rises: trust a ratio taken
// while a load costs its quiet figure (4 cycles on Zen 4).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "support/cycle_counter.hpp"
#include "vesk_native.h"

namespace {

using vesk::test::CycleCounter;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t>& random_buffer() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(64u << 20);
        std::mt19937_64 generator(42);
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
        return bytes;
    }();
    return data;
}

/// A ring of pointers in one cache line's reach: each load waits for the last.
struct PointerChase {
    void* ring[64];
    PointerChase() {
        for (int i = 0; i < 64; ++i) ring[i] = &ring[(i * 17 + 1) % 64];
    }
    void* walk(long loads) const {
        void* p = const_cast<void**>(ring);
        for (long i = 0; i < loads; ++i) p = *static_cast<void**>(p);
        return p;
    }
};

void BM_fast_crc32(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    CycleCounter cycles;
    const std::uint64_t start = cycles.now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fast_crc32(data.data(), size, 0));
    }
    const std::uint64_t spent = cycles.now() - start;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    if (cycles.readable()) {
        state.counters["cycles/block"] =
            static_cast<double>(spent) / (static_cast<double>(state.iterations()) * static_cast<double>(size / 8));
    }
}

void BM_zlib_crc32(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_z(0, data.data(), size));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

/// One iteration: fast_crc32, zlib and the pointer chase, each over about 4 MiB
/// of work, timed apart.
void BM_vs_zlib(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto& data = random_buffer();
    const std::size_t passes = size >= (4u << 20) ? 1 : (4u << 20) / size;
    constexpr long chase_loads = 1 << 20;
    CycleCounter cycles;
    const PointerChase chase;
    double fast_seconds = 0, zlib_seconds = 0, chase_seconds = 0;
    std::uint64_t fast_cycles = 0, chase_cycles = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const std::uint64_t c0 = cycles.now();
        for (std::size_t pass = 0; pass < passes; ++pass) benchmark::DoNotOptimize(fast_crc32(data.data(), size, 0));
        const std::uint64_t c1 = cycles.now();
        auto t1 = Clock::now();
        for (std::size_t pass = 0; pass < passes; ++pass) benchmark::DoNotOptimize(crc32_z(0, data.data(), size));
        auto t2 = Clock::now();
        const std::uint64_t c2 = cycles.now();
        benchmark::DoNotOptimize(chase.walk(chase_loads));
        const std::uint64_t c3 = cycles.now();
        auto t3 = Clock::now();
        fast_seconds += std::chrono::duration<double>(t1 - t0).count();
        zlib_seconds += std::chrono::duration<double>(t2 - t1).count();
        chase_seconds += std::chrono::duration<double>(t3 - t2).count();
        fast_cycles += c1 - c0;
        chase_cycles += c3 - c2;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double bytes = iterations * static_cast<double>(passes * size);
    state.counters["fast_GB/s"] = bytes / fast_seconds / 1e9;
    state.counters["zlib_GB/s"] = bytes / zlib_seconds / 1e9;
    state.counters["fast/zlib"] = zlib_seconds / fast_seconds;
    state.counters["ns/load"] = chase_seconds * 1e9 / (iterations * chase_loads);
    if (cycles.readable()) {
        state.counters["cycles/block"] = static_cast<double>(fast_cycles) / (bytes / 8);
        state.counters["cycles/load"] = static_cast<double>(chase_cycles) / (iterations * chase_loads);
    }
}

BENCHMARK(BM_fast_crc32)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(4 << 10)->Arg(64 << 20);
BENCHMARK(BM_vs_zlib)->Arg(4 << 10)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
