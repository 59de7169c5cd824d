// fast_crc32 time over fingerprint time on the same random buffer, for each lane
// code of the keyed hash, as a plain program: it builds for Windows too (Google
// Benchmark does not), so the figures of the DLL's own code under Wine come from
// the same source as the native ones. 1.0 means the fingerprint, which computes
// the CRC-32 as well, costs no more than the CRC-32 alone.
//
// The two contenders take turns on one buffer, so that both see the same caches,
// clock speed and neighbours; a turn is a run of calls covering at least 1 MiB,
// so that the clock is read rarely even at 4 KiB. A repetition's ratio is the
// CRC-32's summed time over the fingerprint's; the table gives the median, the
// least and the greatest over the repetitions. Pin it to one core (taskset) for
// steady figures.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "cpu_features.hpp"
#include "fingerprint.hpp"
#include "vesk_native.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
constexpr std::uint64_t sizes[] = {std::uint64_t{4} << 10, mebibyte, 64 * mebibyte};
constexpr vesk::SipKey bench_key{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};

struct Options {
    unsigned repetitions = 5;
    std::uint64_t mebibytes_per_repetition = 512; // per contender
};

/// A lane code to measure; `automatic` is the one that fingerprint_of picks.
struct Contender {
    const char* name;
    bool automatic;
    vesk::LaneCode code;
};

constexpr Contender contenders[] = {
    {"run-time", true, vesk::LaneCode::scalar},
    {"avx2", false, vesk::LaneCode::avx2},
    {"sse2", false, vesk::LaneCode::sse2},
    {"scalar", false, vesk::LaneCode::scalar},
};

bool available(const Contender& contender, bool avx2) {
    return contender.automatic || contender.code != vesk::LaneCode::avx2 || avx2;
}

struct Summary {
    double median, least, greatest;
};

/// Written after every call, so that no call's result can be left uncomputed.
volatile std::uint64_t sink;

const char* code_name(vesk::LaneCode code) {
    switch (code) {
    case vesk::LaneCode::avx2: return "avx2";
    case vesk::LaneCode::sse2: return "sse2";
    case vesk::LaneCode::scalar: return "scalar";
    }
    return "?";
}

bool parse_count(std::string_view text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc{} && stop == end && value > 0;
}

void print_usage(std::FILE* to) {
    std::fputs("usage: vesk_bench_fingerprint_ratio [--repetitions N] [--mib-per-repetition M]\n"
               "  fast_crc32 time / fingerprint time on one random buffer, per size and lane code:\n"
               "  median, least and greatest of N repetitions (default 5), each hashing M MiB\n"
               "  (default 512) with either contender. Pin it to one core with taskset.\n",
               to);
}

constexpr int keep_going = -1;

/// keep_going, or the exit code: 0 after --help, 2 for a wrong command line.
int parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            print_usage(stdout);
            return 0;
        }
        std::uint64_t value = 0;
        const bool known = argument == "--repetitions" || argument == "--mib-per-repetition";
        if (!known || i + 1 == argc || !parse_count(argv[i + 1], value) || value > 1u << 20) {
            std::fprintf(stderr, "vesk_bench_fingerprint_ratio: wrong argument '%s'\n", argv[i]);
            print_usage(stderr);
            return 2;
        }
        ++i;
        if (argument == "--repetitions") {
            options.repetitions = static_cast<unsigned>(value);
        } else {
            options.mebibytes_per_repetition = value;
        }
    }
    return keep_going;
}

std::vector<std::uint8_t> random_buffer(std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 generator(42);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

/// One repetition: `turns` turns of `calls` calls each, CRC-32 first.
double one_ratio(const std::vector<std::uint8_t>& data, std::uint64_t size, const Contender& contender,
                 std::uint64_t turns, std::uint64_t calls) {
    static const vesk::FingerprintKeys keys = vesk::derive_fingerprint_keys(bench_key);
    const vesk::LaneCode code = contender.automatic ? vesk::best_lane_code() : contender.code;
    clock_type::duration crc_time{}, fingerprint_time{};
    for (std::uint64_t turn = 0; turn < turns; ++turn) {
        const auto t0 = clock_type::now();
        for (std::uint64_t call = 0; call < calls; ++call) sink = fast_crc32(data.data(), size, 0);
        const auto t1 = clock_type::now();
        for (std::uint64_t call = 0; call < calls; ++call) {
            sink = vesk::fingerprint_of(keys, data.data(), size, code).hash.low;
        }
        const auto t2 = clock_type::now();
        crc_time += t1 - t0;
        fingerprint_time += t2 - t1;
    }
    return std::chrono::duration<double>(crc_time).count() / std::chrono::duration<double>(fingerprint_time).count();
}

Summary summarise(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    const std::size_t middle = ratios.size() / 2;
    const double median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    return {median, ratios.front(), ratios.back()};
}

void print_size(std::uint64_t size) {
    if (size >= mebibyte) {
        std::printf("%6u MiB", static_cast<unsigned>(size / mebibyte));
    } else {
        std::printf("%6u KiB", static_cast<unsigned>(size >> 10));
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int exit_code = parse_options(argc, argv, options); exit_code != keep_going) return exit_code;

    vesk::ensure_crc_tables();
    const auto data = random_buffer(sizes[std::size(sizes) - 1]);
    const std::uint64_t work = options.mebibytes_per_repetition * mebibyte;
    const bool avx2 = vesk::cpu_has_avx2();

    std::printf("fast_crc32 time / fingerprint time; %u repetitions of %u MiB a contender\n",
                options.repetitions, static_cast<unsigned>(options.mebibytes_per_repetition));
    std::printf("AVX2 %s; the run-time choice is %s\n\n", avx2 ? "available" : "not available",
                code_name(vesk::best_lane_code()));
    std::printf("      size  lane code  median    min    max\n");
    for (const std::uint64_t size : sizes) {
        const std::uint64_t calls = std::max<std::uint64_t>(1, mebibyte / size);
        const std::uint64_t turns = std::max<std::uint64_t>(1, work / (size * calls));
        // Repetition by repetition over every code, so that a slow spell of the
        // machine falls on all of them rather than on one.
        std::vector<double> ratios[std::size(contenders)];
        for (unsigned repetition = 0; repetition < options.repetitions; ++repetition) {
            for (std::size_t c = 0; c < std::size(contenders); ++c) {
                if (available(contenders[c], avx2)) {
                    ratios[c].push_back(one_ratio(data, size, contenders[c], turns, calls));
                }
            }
        }
        for (std::size_t c = 0; c < std::size(contenders); ++c) {
            print_size(size);
            std::printf("  %-9s", contenders[c].name);
            if (ratios[c].empty()) {
                std::printf("  (not on this processor)\n");
                continue;
            }
            const Summary summary = summarise(ratios[c]);
            std::printf("  %6.3f %6.3f %6.3f\n", summary.median, summary.least, summary.greatest);
        }
        std::fflush(stdout);
    }
    return 0;
}
