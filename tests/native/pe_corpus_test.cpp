// The PE filter on the real images installed with Wine and MinGW-w64, as they
// are and broken on purpose.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "support/filter_reference.hpp"
#include "support/pe_corpus.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

using vesk::test::Bytes;
using vesk::test::reference_le32;

// Runs the native filter beside the plain reference walk on each image. Any image that the walk
// converts and the filter's reversibility check refuses would fail here, so this also shows that
// the check does not turn away real files.
TEST(PeCorpus, EveryInstalledImageWithCodeIsConvertedAndRestored) {
    const auto started = std::chrono::steady_clock::now();
    const auto files = vesk::test::installed_pe_files();
    if (files.empty()) {
        GTEST_SKIP() << "no Wine or MinGW-w64 PE files installed";
    }
    std::size_t with_code = 0;
    std::uint64_t total_bytes = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        const Bytes original = vesk::test::read_file(path);
        total_bytes += original.size();
        Bytes walked = original;
        // Encodes the copy in place and returns 1 when a code section was converted, 0 when
        // nothing was; the native filter must give the same result in both directions.
        const int expected = vesk::test::reference_pe_walk(walked.data(), walked.size(), true);
        Bytes bytes = original;
        EXPECT_EQ(native_pe_bcj(bytes.data(), bytes.size(), 1), expected);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images.
        EXPECT_TRUE(bytes == walked);
        EXPECT_EQ(native_pe_bcj(bytes.data(), bytes.size(), 0), expected);
        EXPECT_TRUE(bytes == original);
        with_code += static_cast<std::size_t>(expected);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << files.size() << " PE files, " << with_code << " with code, " << (total_bytes >> 20) << " MiB, "
              << seconds << " s\n";
    // Without this bound the test would pass even if both walks found code in no image at all.
    EXPECT_GT(with_code, files.size() / 2);
}

/// Offsets of the section headers of a well-formed image.
struct SectionTable {
    std::vector<std::size_t> headers;

    // Reads the header fields without bounds checks, so the image must be known to be well formed.
    explicit SectionTable(const Bytes& image) {
        const std::size_t e = reference_le32(image.data() + 0x3C);
        const std::size_t count = image[e + 6] | image[e + 7] << 8;
        // The section table follows the 4-byte signature, the 20-byte file header and the optional
        // header, whose size is at e + 20: with e = 0x80 and size 0xF0 it starts at 0x188.
        const std::size_t table = e + 24 + (image[e + 20] | image[e + 21] << 8);
        // A header is 40 bytes; one that the end of the image cuts off is not listed.
        for (std::size_t i = 0; i < count && table + 40 * i + 40 <= image.size(); ++i) {
            headers.push_back(table + 40 * i);
        }
    }
};

// Offsets used with a section header are 12 for VirtualAddress, 16 for SizeOfRawData, 20 for
// PointerToRawData and 36 for Characteristics.
std::uint32_t field(const Bytes& image, std::size_t at) { return reference_le32(image.data() + at); }
void set_field(Bytes& image, std::size_t at, std::uint32_t value) { vesk::test::reference_put_le32(image.data() + at, value); }

/// The first section with the execute bit and raw data.
std::size_t first_code_header(const Bytes& image, const SectionTable& table) {
    for (std::size_t header : table.headers) {
        if ((field(image, header + 36) & 0x20000000u) != 0 && field(image, header + 16) >= 64) return header;
    }
    // 0 can stand for "none" because a section table starts at least 24 bytes into the image.
    return 0;
}

/// A few small real images that have a code section and another section after it.
std::vector<Bytes> sample_images() {
    std::vector<Bytes> images;
    for (const auto& path : vesk::test::installed_pe_files()) {
        if (std::filesystem::file_size(path) > (256u << 10)) continue;
        Bytes image = vesk::test::read_file(path);
        const SectionTable table(image);
        const std::size_t code = first_code_header(image, table);
        // The code section must not be the last, because the test rewrites the header 40 bytes
        // after it.
        if (code != 0 && code != table.headers.back() && field(image, code + 20) >= 0x200) {
            images.push_back(std::move(image));
        }
        // Twelve images at most, to bound the work.
        if (images.size() == 12) break;
    }
    return images;
}

void expect_left_alone(const Bytes& image) {
    for (int encode : {1, 0}) {
        Bytes bytes = image;
        EXPECT_EQ(native_pe_bcj(bytes.data(), bytes.size(), encode), 0);
        EXPECT_TRUE(bytes == image);
    }
}

void expect_restored(const Bytes& image) {
    Bytes bytes = image;
    EXPECT_EQ(native_pe_bcj(bytes.data(), bytes.size(), 1), 1);
    // The image must hold at least one branch that changes, or a filter that does nothing would
    // pass.
    EXPECT_FALSE(bytes == image);
    EXPECT_EQ(native_pe_bcj(bytes.data(), bytes.size(), 0), 1);
    EXPECT_TRUE(bytes == image);
}

TEST(PeCorpus, RealImagesBrokenOnPurposeAreLeftAlone) {
    const auto images = sample_images();
    if (images.empty()) {
        GTEST_SKIP() << "no Wine or MinGW-w64 PE files installed";
    }
    for (const Bytes& original : images) {
        const SectionTable table(original);
        const std::size_t code = first_code_header(original, table);
        const std::size_t next = code + 40;
        const std::uint32_t pointer = field(original, code + 20);
        const std::uint32_t size = field(original, code + 16);
        // The untouched image converts, so each refusal below comes from the change made to it.
        expect_restored(original);
        {
            SCOPED_TRACE("code section over the headers, 0xE8 at 0x3B");
            Bytes image = original;
            // Address and raw pointer 0 put the span over the file's first bytes, headers
            // included.
            set_field(image, code + 12, 0);
            set_field(image, code + 20, 0);
            // The mask matches both 0xE8 and 0xE9. An earlier branch byte could take 0x3B into its
            // displacement, and the planted call would not be seen as one.
            for (std::size_t i = 0; i < 0x3B; ++i) ASSERT_NE(image[i] & 0xFE, 0xE8);
            // Its displacement is the four bytes at 0x3C, e_lfanew itself. Encoding would add 0x3B
            // + 5 = 0x40 to it and the decoder would look for the headers in the wrong place.
            image[0x3B] = 0xE8;
            expect_left_alone(image);
        }
        {
            SCOPED_TRACE("the next section made code, over the second half of the first");
            Bytes image = original;
            set_field(image, next + 36, field(image, next + 36) | 0x20000000u);
            // Starts halfway into the first span and runs past its end, a partial overlap.
            set_field(image, next + 20, pointer + size / 2);
            set_field(image, next + 16, size);
            expect_left_alone(image);
        }
        {
            SCOPED_TRACE("the next section made code, with the very same raw data");
            Bytes image = original;
            set_field(image, next + 36, field(image, next + 36) | 0x20000000u);
            // Identical spans are allowed: both origins are added to the same displacements and
            // both are subtracted again.
            set_field(image, next + 20, pointer);
            set_field(image, next + 16, size);
            expect_restored(image);
        }
    }
}

} // namespace
