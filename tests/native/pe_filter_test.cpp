// The PE-aware branch filter: its walk over the headers, and the check that
// leaves alone every image that decoding could not give back.
#include <gtest/gtest.h>

#include <functional>

#include "support/filter_reference.hpp"
#include "support/pe_builder.hpp"
#include "support/test_support.hpp"
#include "vesk_native.h"

namespace {

using vesk::test::Bytes;
using vesk::test::PeImage;
using vesk::test::PeSection;
using vesk::test::scn_cnt_code;
using vesk::test::scn_mem_execute;

struct Filtered {
    int result;
    Bytes bytes;
};

// Takes the image by value, so the caller's copy stays as it was and can be compared with the
// result.
Filtered pe_filter(Bytes bytes, bool encode) {
    const int result = native_pe_bcj(bytes.data(), bytes.size(), encode ? 1 : 0);
    return {result, std::move(bytes)};
}

/// Neither direction converts anything.
void expect_left_alone(const Bytes& image) {
    // Both directions matter: an image the encoder leaves alone is kept unchanged, so the decoder
    // has to refuse it as well or it would damage it.
    for (bool encode : {true, false}) {
        SCOPED_TRACE(encode ? "encode" : "decode");
        const Filtered filtered = pe_filter(image, encode);
        EXPECT_EQ(filtered.result, 0);
        EXPECT_TRUE(filtered.bytes == image);
    }
}

/// Encoding gives what the plain walk gives, and decoding restores the image.
void expect_converted(const Bytes& image) {
    Bytes walked = image;
    // Demands that the plain walk converts something, so a case in which neither side acts cannot
    // pass.
    ASSERT_EQ(vesk::test::reference_pe_walk(walked.data(), walked.size(), true), 1);
    const Filtered encoded = pe_filter(image, true);
    EXPECT_EQ(encoded.result, 1);
    EXPECT_TRUE(encoded.bytes == walked);
    const Filtered decoded = pe_filter(encoded.bytes, false);
    EXPECT_EQ(decoded.result, 1);
    EXPECT_TRUE(decoded.bytes == image);
}

/// `size` NOPs with a CALL whose displacement is 0 at `at`.
Bytes code_with_call_at(std::size_t size, std::size_t at) {
    // 0x90 is neither 0xE8 nor 0xE9, so the planted call is the only branch.
    Bytes code(size, 0x90);
    code[at] = 0xE8;
    // Needs at + 5 <= size. With a displacement of 0, the encoded value is simply the call's
    // address plus 5.
    std::fill_n(code.begin() + at + 1, 4, 0);
    return code;
}

// Raw data sits at 0x400 and is addressed from 0x1000, so the byte at file offset 0x400 + n has
// address 0x1000 + n.
PeImage one_section(const std::string& name, std::uint32_t characteristics, const Bytes& code) {
    PeImage image;
    image.sections.push_back({name, 0x1000, static_cast<std::uint32_t>(code.size()), 0x400, characteristics, code});
    return image;
}

Bytes displacement_at(const Bytes& image, std::size_t at) { return Bytes(image.begin() + at, image.begin() + at + 4); }

TEST(PeFilter, LeavesAloneWhatIsNoImageItHandles) {
    const Bytes code = code_with_call_at(0x40, 0x10);
    const Bytes good = vesk::test::simple_pe(code).build();
    // The undamaged image converts, so each case below is refused for its own defect.
    ASSERT_EQ(pe_filter(good, true).result, 1);

    struct Case {
        const char* what;
        std::function<Bytes()> image;
    };
    const Case cases[] = {
        {"63 bytes", [&] { return Bytes(good.begin(), good.begin() + 63); }},
        {"no MZ", [&] { Bytes b = good; b[1] = 'X'; return b; }},
        {"e_lfanew + 24 is length + 1",
         [&] {
             PeImage image = vesk::test::simple_pe(code);
             image.lfanew = 0x60;
             // The signature and file header need 24 bytes from 0x60, up to 0x78; the image ends
             // at 0x77, one byte short.
             image.size = 0x60 + 23;
             return image.build();
         }},
        {"e_lfanew far past the end", [&] { Bytes b = good; b[0x3F] = 0x80; return b; }},
        {"wrong signature", [&] { Bytes b = good; b[0x43] = 1; return b; }},
        {"NumberOfSections 0",
         [&] {
             // The section itself is still there; only the count in the header says there is none.
             PeImage image = vesk::test::simple_pe(code);
             image.section_count = 0;
             return image.build();
         }},
        {"no code section", [&] { return one_section(".data", 0xC0000040, code).build(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_left_alone(c.image());
    }
    // Lengths below the 64-byte DOS header must be turned down before the pointer is read, so null
    // is allowed here.
    EXPECT_EQ(native_pe_bcj(nullptr, 0, 1), 0);
    EXPECT_EQ(native_pe_bcj(nullptr, 63, 0), 0);
}

TEST(PeFilter, ChoosesCodeSectionsByExecuteBitOrName) {
    const Bytes code = code_with_call_at(0x40, 0x10);
    struct Case {
        const char* name;
        std::uint32_t characteristics;
        bool converted;
    };
    // Names match by prefix and case: ".textbss" and "CODESEG" count, ".TEXT", ".tex" and "COD" do
    // not. The execute bit is enough under any name, while the contains-code flag alone is not.
    const Case cases[] = {
        {".text", 0, true},          {".textbss", 0, true},     {".text$mn", 0, true},
        {"CODE", 0, true},           {"CODESEG", 0, true},      {".rdata", scn_mem_execute, true},
        {"", scn_mem_execute, true}, {".TEXT", 0, false},       {".tex", 0, false},
        {"code", scn_cnt_code, false}, {"_text", 0, false},     {"COD", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = one_section(c.name, c.characteristics, code).build();
        if (c.converted) {
            expect_converted(image);
            // Origin: the section's VirtualAddress 0x1000, the call 0x10 into it.
            EXPECT_EQ(displacement_at(pe_filter(image, true).bytes, 0x411), (Bytes{0x15, 0x10, 0x00, 0x00}));
        } else {
            expect_left_alone(image);
        }
    }
}

TEST(PeFilter, SpansAreCutAtTheEndAndShortOnesPassedOver) {
    const Bytes code = code_with_call_at(0x40, 0x10);
    {
        SCOPED_TRACE("raw data run past the end: converted up to the end");
        // The call is at 0x2B, so its displacement at 0x2C becomes 0x1000 + 0x2B + 5 = 0x1030.
        PeImage image = one_section(".text", 0, code_with_call_at(0x40, 0x3B - 0x10));
        // A branch takes five bytes and only four are left from 0x3C, so there is no complete
        // displacement to convert.
        image.sections[0].raw_data[0x3C] = 0xE8; // in the last four bytes: stays
        image.sections[0].raw_size = 0x10000;
        const Bytes built = image.build();
        expect_converted(built);
        const Bytes encoded = pe_filter(built, true).bytes;
        EXPECT_EQ(displacement_at(encoded, 0x400 + 0x2C), (Bytes{0x30, 0x10, 0, 0}));
        EXPECT_EQ(Bytes(encoded.begin() + 0x43C, encoded.end()), (Bytes{0xE8, 0x90, 0x90, 0x90}));
    }
    {
        SCOPED_TRACE("PointerToRawData equal to the length");
        PeImage image = one_section(".text", 0, {});
        image.sections[0].raw_size = 0x40;
        // The image ends where the raw data would begin, so the span is empty after cutting and
        // there is no code to report.
        image.size = 0x400;
        expect_left_alone(image.build());
    }
    {
        SCOPED_TRACE("SizeOfRawData 4");
        PeImage image = one_section(".text", 0, {0xE8, 0, 0, 0, 0});
        // The data holds a whole call, but the header's size of 4 governs, and that is too short
        // for any branch.
        image.sections[0].raw_size = 4;
        expect_left_alone(image.build());
    }
    {
        SCOPED_TRACE("SizeOfRawData 5 without a branch: result 1, nothing changes");
        const Bytes image = one_section(".text", 0, Bytes(5, 0x90)).build();
        const Filtered encoded = pe_filter(image, true);
        // Five bytes are the shortest span that counts. Result 1 says that a code section was
        // walked, not that a byte changed.
        EXPECT_EQ(encoded.result, 1);
        EXPECT_TRUE(encoded.bytes == image);
        EXPECT_EQ(pe_filter(image, false).result, 1);
    }
    {
        SCOPED_TRACE("VirtualAddress 0xFFFFFFFF: the origin wraps");
        PeImage image = one_section(".text", 0, {0xE8, 0x10, 0, 0, 0, 0x90});
        // Sums are taken modulo 2^32: 0x10 + 0xFFFFFFFF + 0 + 5 comes to 0x14.
        image.sections[0].virtual_address = 0xFFFFFFFFu;
        const Bytes built = image.build();
        expect_converted(built);
        EXPECT_EQ(displacement_at(pe_filter(built, true).bytes, 0x401), (Bytes{0x14, 0, 0, 0}));
    }
}

TEST(PeFilter, WalksOnlyTheHeadersThatFitAndAreCounted) {
    // Raw data in the DOS stub, so that the image can end inside the section table.
    const auto three_sections = [](bool first_is_code) {
        PeImage image;
        image.lfanew = 0x100;
        image.sections.push_back({first_is_code ? ".text" : ".data", 0x1000, 0x40, 0x40, 0, code_with_call_at(0x40, 0)});
        image.sections.push_back({".data", 0x2000, 0x40, 0x80, 0, code_with_call_at(0x40, 0)});
        // Names the same raw data as the first section; if this header were walked, the call at
        // 0x40 would also gain an origin of 0x3000.
        image.sections.push_back({".text", 0x3000, 0x40, 0x40, 0, {}});
        // One byte less than the third 40-byte header needs.
        image.size = static_cast<std::size_t>(image.section_header(2) + 39);
        return image;
    };
    {
        SCOPED_TRACE("third header cut off: the first two count");
        const Bytes image = three_sections(true).build();
        expect_converted(image);
        // Only the first origin was added: 0x1000 + 0 + 5 = 0x1005.
        EXPECT_EQ(displacement_at(pe_filter(image, true).bytes, 0x41), (Bytes{0x05, 0x10, 0, 0}));
    }
    {
        SCOPED_TRACE("third header cut off, and only it is code");
        expect_left_alone(three_sections(false).build());
    }
    {
        SCOPED_TRACE("headers past NumberOfSections are not visited");
        PeImage image = three_sections(false);
        // With no fixed size the third header is present in full, so only the count of 2 keeps the
        // walk away from it.
        image.size.reset();
        image.section_count = 2;
        expect_left_alone(image.build());
    }
}

TEST(PeFilter, ConvertsEachSectionWithItsOwnOrigin) {
    PeImage image;
    image.optional_header_size = 0xE0; // a 32-bit image: the machine and word size play no part
    image.sections.push_back({".text", 0x1000, 0x20, 0x400, scn_mem_execute, code_with_call_at(0x20, 0)});
    image.sections.push_back({".data", 0x2000, 0x20, 0x420, 0, code_with_call_at(0x20, 0)});
    // "INIT" is no code name, so this section is chosen by its execute bit.
    image.sections.push_back({"INIT", 0x3000, 0x20, 0x440, scn_mem_execute, code_with_call_at(0x20, 2)});
    Bytes built = image.build();
    built[0x44] = 0x4C; // Machine: i386
    built[0x45] = 0x01;
    expect_converted(built);
    const Bytes encoded = pe_filter(built, true).bytes;
    // Each call counts from its own section: 0x1000 + 0 + 5 = 0x1005 in the first and 0x3000 + 2 +
    // 5 = 0x3007 in the third, while ".data" between them keeps its 0.
    EXPECT_EQ(displacement_at(encoded, 0x401), (Bytes{0x05, 0x10, 0, 0}));
    EXPECT_EQ(displacement_at(encoded, 0x421), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(displacement_at(encoded, 0x443), (Bytes{0x07, 0x30, 0, 0}));
}

// Each decoding subtracts 0x1005 without knowing whether the image was encoded, so two leave 0 -
// 0x200A = 0xFFFFDFF6. Decoding must therefore run exactly once for each encoding.
TEST(PeFilter, DecodingTwiceChangesTheImageAgain) {
    const Bytes image = vesk::test::simple_pe(code_with_call_at(0x40, 0)).build();
    Filtered once = pe_filter(image, false);
    Filtered twice = pe_filter(once.bytes, false);
    EXPECT_EQ(twice.result, 1);
    EXPECT_EQ(displacement_at(twice.bytes, 0x401), (Bytes{0xF6, 0xDF, 0xFF, 0xFF}));
}

// ---- Images that the conversion would make unreadable to the decoder.

/// One executable section over the whole image, headers included, and a
/// ".data" section whose header lies inside it. Only the byte at `call` is
/// 0xE8; every other byte of the image is neither 0xE8 nor 0xE9.
Bytes image_with_call_in_headers(std::size_t call) {
    PeImage image;
    image.lfanew = 0x80;
    // Address and raw pointer are both 0, so addresses equal file offsets. The 0x200 bytes reach
    // just to the end of the third header, since the table starts at 0x188 and three headers take
    // 0x78.
    image.sections.push_back({"hdrcode", 0, 0x200, 0, scn_mem_execute, {}});
    image.sections.push_back({".data", 0x2000, 0x10, 0x200, 0xC0000040, Bytes(0x10, 0x11)});
    image.sections.push_back({"unused", 0x3000, 0x10, 0x200, scn_mem_execute, {}}); // beyond NumberOfSections
    image.section_count = 2;
    Bytes built = image.build();
    // Set after building, because the byte lies among headers that build() writes.
    built[call] = 0xE8;
    return built;
}

TEST(PeReversibility, CodeSectionOverTheHeadersWithE8At0x3B) {
    PeImage image = one_section(".text", scn_mem_execute, {});
    image.sections[0].raw_pointer = 0;
    image.sections[0].virtual_address = 0;
    image.sections[0].raw_size = 0x400;
    image.size = 0x400;
    Bytes built = image.build();
    built[0x3B] = 0xE8;
    // The plain walk adds 0x40 to e_lfanew, the displacement at 0x3C, and then
    // cannot find its way back.
    Bytes walked = built;
    ASSERT_EQ(vesk::test::reference_pe_walk(walked.data(), walked.size(), true), 1);
    EXPECT_EQ(displacement_at(walked, 0x3C), (Bytes{0x80, 0, 0, 0}));
    // e_lfanew now says 0x80, where no signature stands, so the plain decoder gives up and the
    // image would stay changed.
    EXPECT_EQ(vesk::test::reference_pe_walk(walked.data(), walked.size(), false), 0);
    expect_left_alone(built);
}

// A call at n changes bytes n + 1 to n + 4. It is refused if one of them belongs to a field the
// walk relies on, for the decoder reads those fields before it restores anything; elsewhere in the
// headers it is converted like any other.
TEST(PeReversibility, ADisplacementOverAnyFieldTheWalkReadsIsRefused) {
    constexpr std::size_t e = 0x80;             // e_lfanew
    // 0x188. These constants must agree with the layout that image_with_call_in_headers builds.
    constexpr std::size_t table = e + 24 + 0xF0; // section table
    constexpr std::size_t data_header = table + 40;
    struct Case {
        const char* what;
        std::size_t call;
        bool converted;
    };
    // The cases come in near pairs on either side of a field: a call at 0x37 changes 0x38 to 0x3B
    // and passes, one at 0x38 reaches 0x3C and is refused. Of a section name only the first five
    // bytes matter, the length of ".text". The ".data" header is guarded too, as a change there
    // could turn it into code for the decoder.
    const Case cases[] = {
        {"DOS header below e_lfanew", 0x37, true},
        {"into e_lfanew", 0x38, false},
        {"DOS stub", 0x40, true},
        {"up to the signature", e - 5, true},
        {"into the signature", e - 4, false},
        {"Machine, into NumberOfSections", e + 4, false},
        {"between the counts", e + 8, true},
        {"into SizeOfOptionalHeader", e + 16, false},
        {"optional header", e + 24, true},
        {"up to the section table", table - 5, true},
        {"into the first Name", table - 4, false},
        {"Name's last three bytes and VirtualSize", data_header + 5, true},
        {"into VirtualAddress", data_header + 8, false},
        {"relocation and line-number fields", data_header + 24, true},
        {"up to Characteristics", data_header + 31, true},
        {"into Characteristics", data_header + 32, false},
        {"a header past NumberOfSections", data_header + 40 + 12, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = image_with_call_in_headers(c.call);
        if (c.converted) {
            expect_converted(image);
        } else {
            expect_left_alone(image);
        }
    }
}

// Takes pairs of raw pointer and raw size. Each section gets an origin of its own, 0x1000, 0x2000
// and so on, so spans that share bytes still differ in what they add.
PeImage sections_at(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans) {
    PeImage image;
    image.lfanew = 0x40;
    image.sections.reserve(spans.size());
    std::uint32_t origin = 0x1000;
    for (const auto& [pointer, size] : spans) {
        image.sections.push_back({".text", origin, size, pointer, scn_mem_execute, {}});
        origin += 0x1000;
    }
    // The end that spans are cut at: {0xF00, 0x4000} becomes 0x100 bytes long, the same span as
    // {0xF00, 0x100}.
    image.size = 0x1000;
    return image;
}

TEST(PeReversibility, OverlappingSpansAreRefusedUnlessTheyAreTheSame) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
        bool converted;
    };
    // Spans are compared after cutting, and those too short to hold a branch do not take part.
    // 0x400 + 0x101 ends at 0x501, one byte into the span at 0x500.
    const Case cases[] = {
        {"disjoint", {{0x400, 0x100}, {0x600, 0x100}}, true},
        {"adjacent", {{0x400, 0x100}, {0x500, 0x100}}, true},
        {"the same span twice, with two origins", {{0x400, 0x100}, {0x400, 0x100}}, true},
        {"the same span once cut at the end", {{0xF00, 0x100}, {0xF00, 0x4000}}, true},
        {"overlapping by one byte", {{0x400, 0x101}, {0x500, 0x100}}, false},
        {"same start, other length", {{0x400, 0x100}, {0x400, 0x80}}, false},
        {"one inside the other", {{0x400, 0x100}, {0x440, 0x10}}, false},
        {"a passed-over span inside another", {{0x400, 0x100}, {0x440, 4}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = sections_at(c.spans).build();
        // A step of 0x33 puts at least one call into each 0x100-byte span and keeps the calls'
        // displacements apart.
        for (std::size_t at = 0x400; at < 0x1000; at += 0x33) {
            image[at] = 0xE8;
        }
        if (c.converted) {
            expect_converted(image);
        } else {
            expect_left_alone(image);
        }
    }
}

TEST(PeReversibility, OverlappingSpansThatThePlainWalkCannotRestoreAreLeftAlone) {
    // The first span's conversion turns the byte at 0x401, where the second span
    // starts, into 0xE8; decoding restores the first span before the second looks.
    PeImage image = sections_at({{0x400, 0x20}, {0x401, 0x20}});
    image.sections[0].virtual_address = 0xE3; // 0xE3 + 0 + 5 = 0xE8
    Bytes built = image.build();
    built[0x400] = 0xE8;
    Bytes walked = built;
    vesk::test::reference_pe_walk(walked.data(), walked.size(), true);
    vesk::test::reference_pe_walk(walked.data(), walked.size(), false);
    // Confirms the premise. Encoding makes 0x401 a call and adds 0x2005 to the four bytes at
    // 0x402; decoding the first span turns 0x401 back to 0, so the second finds no call there and
    // the 0x2005 stays.
    ASSERT_FALSE(walked == built);
    expect_left_alone(built);
}

TEST(PeReversibility, NinetySixSpansAreConvertedAndNinetySevenAreNot) {
    // Makes `count` adjacent spans of 16 bytes, then `empty` sections of raw size 0. Data starts
    // at 0x2000 to clear the section table, which with 116 headers ends at 0x1368.
    const auto spans = [](std::size_t count, std::size_t empty) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
        for (std::size_t i = 0; i < count; ++i) list.emplace_back(0x2000 + 16 * i, 16);
        for (std::size_t i = 0; i < empty; ++i) list.emplace_back(0x2000, 0);
        return list;
    };
    const auto build = [](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& list) {
        PeImage image = sections_at(list);
        // Replaces the 0x1000 set by sections_at, which would end the image before the first span.
        image.size = 0x2000 + 16 * 100;
        Bytes built = image.build();
        // 0xE9, the near JMP, is converted like 0xE8, so each span holds one branch.
        for (std::size_t at = 0x2000; at < built.size(); at += 16) built[at] = 0xE9;
        return built;
    };
    expect_converted(build(spans(96, 0)));
    expect_converted(build(spans(96, 20))); // code sections without raw data take no place
    // One span over the limit refuses the whole image; the first 96 are not converted on their
    // own.
    expect_left_alone(build(spans(97, 0)));
}

TEST(PeReversibility, AFullSectionTableIsWalkedToItsEnd) {
    PeImage image;
    image.lfanew = 0x40;
    image.section_count = 0xFFFF;
    // Valid indexes end at 0xFFFE, so this is the offset just past the last header, 0xFFFF * 40 =
    // 2,621,400 bytes after the table's start.
    const std::size_t table_end = static_cast<std::size_t>(image.section_header(0xFFFF));
    image.size = table_end + 0x100;
    Bytes built = image.build();
    // Only the last header is a code section.
    std::copy_n(".text", 5, built.begin() + static_cast<std::ptrdiff_t>(image.section_header(0xFFFE)));
    const std::uint8_t raw[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}; // size 0x100, then the pointer
    std::copy_n(raw, 8, built.begin() + static_cast<std::ptrdiff_t>(image.section_header(0xFFFE) + 16));
    vesk::test::reference_put_le32(built.data() + image.section_header(0xFFFE) + 20,
                                   static_cast<std::uint32_t>(table_end));
    // The only branch lies in the data of the last section, so the image converts only if the walk
    // reaches header 0xFFFE.
    built[table_end + 3] = 0xE8;
    expect_converted(built);
}

} // namespace
