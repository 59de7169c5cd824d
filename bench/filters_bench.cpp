// Throughput of the filters beside the plain byte loops of the same rules, on
// 64 MiB of real x86-64 code (the code sections of the installed Wine and
// MinGW-w64 DLLs, end to end and repeated to fill the size) and on 64 MiB of
// random bytes; the delta filter also on 1 MiB, which stays in the cache.
// After the usual table it prints each vector path's speed-up over the byte loop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "delta.hpp"
#include "e8e9_conversion.hpp"
#include "support/filter_reference.hpp"
#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

using vesk::VectorIsa;
using vesk::test::Bytes;
using vesk::test::reference_le32;

constexpr std::size_t corpus_size = 64u << 20;
// The short input shows the filter's own speed, with less of the cost of fetching 64 MiB from
// memory.
constexpr std::size_t cached_size = 1u << 20;

// The size check covers the four-byte header offset at 0x3C, which ends at byte 64. Then `e + 24`
// must fit: a 4-byte signature and the 20-byte file header, whose first field is the machine type,
// 0x8664 stored low byte first.
bool is_x86_64_image(const Bytes& image) {
    if (image.size() < 64) return false;
    const std::size_t e = reference_le32(image.data() + 0x3C);
    return e + 24 <= image.size() && image[e + 4] == 0x64 && image[e + 5] == 0x86;
}

/// Appends the raw data of an image's code sections, chosen as the PE filter chooses them.
void append_code_sections(const Bytes& image, Bytes& code) {
    // The caller must have passed the image through is_x86_64_image: the header reads up to `e +
    // 21` rely on its bounds check.
    const std::size_t e = reference_le32(image.data() + 0x3C);
    const std::size_t count = image[e + 6] | image[e + 7] << 8;
    // The section table follows the optional header, whose size is stored at `e + 20`. With e =
    // 128 and a size of 240 the table starts at 128 + 24 + 240 = 392.
    const std::size_t table = e + 24 + (image[e + 20] | image[e + 21] << 8);
    // Each section header takes 40 bytes; the second condition ends the walk where a table would
    // run past the end of the image.
    for (std::size_t i = 0; i < count && table + 40 * i + 40 <= image.size(); ++i) {
        const std::uint8_t* h = image.data() + table + 40 * i;
        // A section counts as code if its executable flag is set or its name starts with ".text";
        // only five characters are compared, so a longer name such as ".text$mn" matches too.
        const bool is_code = (reference_le32(h + 36) & 0x20000000u) != 0 || std::string(h, h + 5) == ".text";
        const std::size_t pointer = reference_le32(h + 20);
        if (!is_code || pointer >= image.size()) continue;
        // The raw size is cut to what the image really holds after `pointer`, so the insert stays
        // inside it.
        const std::size_t size = std::min<std::size_t>(reference_le32(h + 16), image.size() - pointer);
        code.insert(code.end(), image.begin() + pointer, image.begin() + pointer + size);
    }
}

struct Corpus {
    Bytes code;                // code sections end to end
    std::vector<Bytes> images; // whole Wine x86-64 images, about as many bytes
    std::size_t image_bytes = 0;
};

// Built on the first call and kept for the life of the program, so that the benchmarks can hold
// pointers into it.
const Corpus& corpus() {
    static const Corpus loaded = [] {
        Corpus c;
        Bytes code_in_images;
        for (const auto& path : vesk::test::installed_pe_files()) {
            Bytes image = vesk::test::read_file(path);
            if (!is_x86_64_image(image)) continue;
            // The limit is tested before a whole image is added, so the last one may overshoot it;
            // the resize below trims the code.
            if (c.code.size() < corpus_size) append_code_sections(image, c.code);
            if (c.image_bytes < corpus_size && path.string().find("wine") != std::string::npos) {
                append_code_sections(image, code_in_images);
                c.image_bytes += image.size();
                // The move comes last because it empties `image`, which the lines above still
                // read.
                c.images.push_back(std::move(image));
            }
        }
        const std::size_t distinct = c.code.size();
        // Repeats the distinct bytes in order until the size is reached: three distinct bytes
        // would be taken at 0, 1, 2, 0, 1 and so on. With no code found the loop must not start,
        // since `% distinct` would divide by zero; the corpus then stays empty.
        for (std::size_t at = 0; distinct != 0 && c.code.size() < corpus_size; at = (at + 1) % distinct) {
            c.code.push_back(c.code[at]);
        }
        // The min keeps a corpus that came out empty from being filled up with zeros.
        c.code.resize(std::min(c.code.size(), corpus_size));
        std::fprintf(stderr,
                     "real code: %zu MiB of code sections (%zu MiB distinct); %zu Wine images of %zu MiB, %zu MiB "
                     "of it code\n",
                     c.code.size() >> 20, distinct >> 20, c.images.size(), c.image_bytes >> 20,
                     code_in_images.size() >> 20);
        return c;
    }();
    return loaded;
}

const Bytes& random_bytes() {
    static const Bytes bytes = vesk::test::random_bytes(corpus_size, 42);
    return bytes;
}

const Bytes& cached_random_bytes() {
    static const Bytes bytes(random_bytes().begin(), random_bytes().begin() + cached_size);
    return bytes;
}

enum class Variant { byte_loop, sse2, avx2 };
// These names end the benchmark names, and RatioReporter looks for "byte_loop" literally, so the
// two must change together.
const char* name_of(Variant v) { return v == Variant::byte_loop ? "byte_loop" : v == Variant::sse2 ? "sse2" : "avx2"; }
// The byte loop maps to sse2 only to give the function a result; callers handle that variant
// before they ask for an instruction set.
VectorIsa isa_of(Variant v) { return v == Variant::avx2 ? VectorIsa::avx2 : VectorIsa::sse2; }

template <class Run>
void throughput(benchmark::State& state, const Bytes& input, Run run) {
    // The filters rewrite their data in place, so they work on a copy and leave the shared input
    // intact for the next benchmark. The copy is not restored between iterations: each pass starts
    // from the output of the one before.
    Bytes bytes = input;
    for (auto _ : state) {
        run(bytes.data(), bytes.size());
        // Makes the compiler treat the bytes as read by someone, so that the stores can't be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Taking the addresses of the inputs here builds the corpora before any benchmark runs. The
// lambdas keep those pointers, which stay valid because the data is static.
void register_all() {
    std::vector<Variant> variants = {Variant::byte_loop, Variant::sse2};
    // AVX2 variants are registered only where the CPU has it; elsewhere the instructions would
    // fault.
    if (vesk::cpu_has_avx2()) variants.push_back(Variant::avx2);
    const std::pair<const char*, const Bytes*> inputs[] = {{"code", &corpus().code}, {"random", &random_bytes()}};

    for (const auto& [input_name, input] : inputs) {
        for (bool encode : {true, false}) {
            for (Variant v : variants) {
                const std::string name =
                    std::string("e8e9_") + (encode ? "encode/" : "decode/") + input_name + "/" + name_of(v);
                benchmark::RegisterBenchmark(name.c_str(), [input, v, encode](benchmark::State& state) {
                    throughput(state, *input, [v, encode](std::uint8_t* data, std::size_t size) {
                        if (v == Variant::byte_loop) {
                            // Both branches get the same 0x1000 and direction, so that the ratio
                            // compares equal work.
                            vesk::test::reference_e8e9(data, size, 0x1000, encode);
                        } else {
                            vesk::e8e9_convert(isa_of(v), data, size, 0x1000,
                                               encode ? vesk::BranchDirection::encode : vesk::BranchDirection::decode);
                        }
                    });
                });
            }
        }
    }

    for (bool library : {false, true}) {
        const std::string name = std::string("pe_bcj_encode/images/") + (library ? "native_pe_bcj" : "byte_loop");
        benchmark::RegisterBenchmark(name.c_str(), [library](benchmark::State& state) {
            // Copied before the timed loop, because both encoders change the images in place.
            std::vector<Bytes> images = corpus().images;
            for (auto _ : state) {
                for (auto& image : images) {
                    if (library) {
                        benchmark::DoNotOptimize(native_pe_bcj(image.data(), image.size(), 1));
                    } else {
                        benchmark::DoNotOptimize(vesk::test::reference_pe_walk(image.data(), image.size(), true));
                    }
                }
                benchmark::ClobberMemory();
            }
            // The rate counts whole images, headers and data included, not just the code sections
            // within them.
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().image_bytes));
        });
    }

    // Several distances sit on, just below and just above 16, 32 and 256; 16 and 32 bytes are the
    // SSE2 and AVX2 register widths.
    const std::uint32_t distances[] = {1,  2,  3,   4,   7,   8,   15,  16,  17,   24,   31,    32,
                                       33, 63, 64,  100, 128, 129, 255, 256, 257, 1000, 4096, 65536};
    const std::pair<const char*, const Bytes*> delta_inputs[] = {
        {"code", &corpus().code}, {"random", &random_bytes()}, {"random_1MiB", &cached_random_bytes()}};
    for (const auto& [input_name, input] : delta_inputs) {
        for (bool encode : {true, false}) {
            for (std::uint32_t distance : distances) {
                for (Variant v : variants) {
                    const std::string name = std::string(encode ? "delta_forward/" : "delta_reverse/") + input_name +
                                             "/" + std::to_string(distance) + "/" + name_of(v);
                    // Three inputs, two directions, 24 distances and up to three variants make as
                    // many as 432 benchmarks, hence the short minimum time of 0.2 seconds each. A
                    // name reads like "delta_forward/code/16/avx2".
                    benchmark::RegisterBenchmark(name.c_str(), [input, v, encode, distance](benchmark::State& state) {
                        throughput(state, *input, [v, encode, distance](std::uint8_t* data, std::size_t size) {
                            if (v == Variant::byte_loop) {
                                encode ? vesk::test::reference_delta_forward(data, size, distance)
                                       : vesk::test::reference_delta_reverse(data, size, distance);
                            } else {
                                encode ? vesk::delta_encode(isa_of(v), data, size, distance)
                                       : vesk::delta_decode(isa_of(v), data, size, distance);
                            }
                        });
                    })->MinTime(0.2);
                }
            }
        }
    }
}

/// The console table, then each variant's throughput over its byte loop's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // When runs are repeated, the mean, deviation and other aggregates are passed over;
            // the median, reported after the single runs, overwrites their speed under the same
            // name.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const auto rate = run.counters.find("bytes_per_second");
            // `function_name` is the name as registered, without suffixes such as the minimum
            // time, so it still ends in the variant.
            if (rate != run.counters.end()) speeds_[run.run_name.function_name] = rate->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nspeed-up over the byte loop of the same rule (MB/s)\n");
        for (const auto& [name, speed] : speeds_) {
            // The part after the last slash is the variant and the rest identifies the case:
            // "e8e9_encode/code/avx2" is compared with "e8e9_encode/code/byte_loop".
            const auto slash = name.rfind('/');
            const std::string base = name.substr(0, slash);
            const auto loop = speeds_.find(base + "/byte_loop");
            // Skips the byte loop itself, and any variant whose byte loop did not run, for example
            // because a filter left it out.
            if (name.compare(slash + 1, std::string::npos, "byte_loop") == 0 || loop == speeds_.end()) continue;
            std::printf("%-40s %9.0f / %7.0f = %5.1fx\n", name.c_str(), speed / 1e6, loop->second / 1e6,
                        speed / loop->second);
        }
    }

private:
    std::map<std::string, double> speeds_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Registration must precede RunSpecifiedBenchmarks, which runs what is registered by then and
    // calls the reporter's Finalize at the end to print the ratios.
    register_all();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
