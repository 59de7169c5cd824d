// The PE-aware branch filter: the E8/E9 conversion applied to the raw data of a
// Windows PE image's code sections, each with its section's VirtualAddress as
// origin, so that an encoded displacement holds its target's relative virtual
// address. The batch reader and writer call this same export.
//
// Fields read (PE/COFF layout, little-endian, unaligned): the DOS magic at 0,
// e_lfanew at 0x3C, at e_lfanew the signature, NumberOfSections (+6) and
// SizeOfOptionalHeader (+20); in every section header visited its Name's first
// five bytes, VirtualAddress (+12), SizeOfRawData (+16), PointerToRawData (+20)
// and Characteristics (+36). Nothing else; every machine type is filtered alike.
//
// Why decoding always gives the input back. A section header, a span or an
// origin that the conversion itself rewrites would make decoding take other
// decisions than encoding took, and spans that partly overlap would convert each
// other's bytes. So before it changes a byte the filter checks, reading only,
//   (a) that no header byte the walk reads lies in a displacement that the
//       conversion rewrites, and
//   (b) that the spans to convert are pairwise disjoint or exactly equal,
// and converts nothing (result 0) unless both hold. Both directions apply this
// rule, and they reach the same verdict on an image and on its encoded form:
//  - Which displacements a span's scan rewrites depends only on the bytes at the
//    positions it visits, and a conversion changes only displacement bytes, which
//    that scan steps over. With (b) no other span's conversion reaches them
//    either (an equal span visits the very same positions). So the scans, and
//    the displacement bytes they rewrite, are the same before and after.
//  - With (a) every header byte the walk reads lies outside those bytes and is
//    unchanged, so the walk finds the same sections, spans and origins, and the
//    checks see the same input.
// Decoding then subtracts from each displacement what encoding added (equal
// spans add and subtract in any order). And when the check fails, neither
// direction changes a byte, so decoding bytes that encoding left alone is a no-op.
// Reentrant: no state, no allocation; the check's work is bounded by the number
// of headers plus one scan of the part of each distinct span that precedes the
// last header byte.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "e8e9_conversion.hpp"
#include "little_endian.hpp"
#include "vesk_native.h"

namespace vesk {
namespace {

constexpr std::uint64_t minimum_image_length = 64;
constexpr std::uint64_t lfanew_position = 0x3C;
constexpr std::uint64_t signature_and_file_header = 24;
constexpr std::uint64_t section_header_size = 40;
constexpr std::uint32_t section_executes = 0x20000000; // IMAGE_SCN_MEM_EXECUTE
constexpr std::uint64_t minimum_span = 5;
/// Sections with more spans to convert than this are left alone: it is the
/// loader's historical section limit, and real images have a handful.
constexpr std::size_t max_converted_spans = 96;

/// The bytes that the walk reads, other than the raw data.
struct HeaderReads {
    std::uint64_t pe_header = 0;     // e_lfanew
    std::uint64_t section_table = 0; // e_lfanew + 24 + SizeOfOptionalHeader
    std::uint64_t visited_sections = 0;

    std::uint64_t end() const {
        const std::uint64_t table_end =
            visited_sections != 0 ? section_table + visited_sections * section_header_size : 0;
        return std::max({lfanew_position + 4, pe_header + 22, table_end});
    }

    bool reads(std::uint64_t position) const {
        const auto within = [position](std::uint64_t first, std::uint64_t size) {
            return position >= first && position - first < size;
        };
        if (within(0, 2) || within(lfanew_position, 4) || within(pe_header, 4) || within(pe_header + 6, 2) ||
            within(pe_header + 20, 2)) {
            return true;
        }
        if (!within(section_table, visited_sections * section_header_size)) {
            return false;
        }
        const std::uint64_t field = (position - section_table) % section_header_size;
        return field < 5 || (field >= 12 && field < 24) || field >= 36;
    }
};

/// Raw data of one section to convert, cut at the end of the buffer.
struct Span {
    std::uint32_t start;
    std::uint32_t length;
    std::uint32_t origin;

    bool same_bytes(const Span& other) const { return start == other.start && length == other.length; }
    bool overlaps(const Span& other) const {
        return std::uint64_t{start} < std::uint64_t{other.start} + other.length &&
               std::uint64_t{other.start} < std::uint64_t{start} + length;
    }
};

struct SpanList {
    Span spans[max_converted_spans];
    std::size_t count = 0;
};

/// Finds the signature and the section table. False when the buffer is not a
/// PE image the filter handles; nothing past the fields checked is read then.
bool locate_headers(const std::uint8_t* data, std::uint64_t length, HeaderReads& headers) {
    if (length < minimum_image_length || data[0] != 'M' || data[1] != 'Z') {
        return false;
    }
    const std::uint64_t pe_header = read_le32(data + lfanew_position);
    if (pe_header + signature_and_file_header > length || std::memcmp(data + pe_header, "PE\0\0", 4) != 0) {
        return false;
    }
    const std::uint64_t section_count = read_le16(data + pe_header + 6);
    const std::uint64_t optional_header_size = read_le16(data + pe_header + 20);
    headers.pe_header = pe_header;
    headers.section_table = pe_header + signature_and_file_header + optional_header_size;
    // The walk ends at the first header that does not fit whole.
    const std::uint64_t whole_headers =
        headers.section_table <= length ? (length - headers.section_table) / section_header_size : 0;
    headers.visited_sections = std::min(section_count, whole_headers);
    return true;
}

bool qualifies(const std::uint8_t* header) {
    return (read_le32(header + 36) & section_executes) != 0 || std::memcmp(header, ".text", 5) == 0 ||
           std::memcmp(header, "CODE", 4) == 0;
}

/// Lists the spans of the qualifying sections in header order. False when there
/// are more than the list holds.
bool collect_spans(const std::uint8_t* data, std::uint64_t length, const HeaderReads& headers, SpanList& list) {
    for (std::uint64_t i = 0; i < headers.visited_sections; ++i) {
        const std::uint8_t* header = data + headers.section_table + i * section_header_size;
        if (!qualifies(header)) {
            continue;
        }
        const std::uint32_t raw_size = read_le32(header + 16);
        const std::uint32_t raw_pointer = read_le32(header + 20);
        if (raw_pointer >= length) {
            continue;
        }
        const std::uint64_t span = std::min(std::uint64_t{raw_pointer} + raw_size, length) - raw_pointer;
        if (span < minimum_span) {
            continue;
        }
        if (list.count == max_converted_spans) {
            return false;
        }
        list.spans[list.count++] = Span{raw_pointer, static_cast<std::uint32_t>(span), read_le32(header + 12)};
    }
    return true;
}

/// Condition (b).
bool spans_disjoint_or_equal(const SpanList& list) {
    for (std::size_t i = 0; i < list.count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (list.spans[i].overlaps(list.spans[j]) && !list.spans[i].same_bytes(list.spans[j])) {
                return false;
            }
        }
    }
    return true;
}

struct DisplacementProbe {
    const HeaderReads* headers;
    std::uint64_t span_start;
};

bool displacement_misses_headers(void* context, std::uint64_t opcode_position) noexcept {
    const auto& probe = *static_cast<const DisplacementProbe*>(context);
    const std::uint64_t displacement = probe.span_start + opcode_position + 1;
    for (std::uint64_t byte = displacement; byte < displacement + 4; ++byte) {
        if (probe.headers->reads(byte)) {
            return false;
        }
    }
    return true;
}

/// Condition (a), given (b). Only displacements that begin before the last
/// header byte can hold one, so each distinct span is scanned that far at most.
bool headers_outside_displacements(const std::uint8_t* data, const HeaderReads& headers, const SpanList& list) {
    const std::uint64_t headers_end = headers.end();
    for (std::size_t i = 0; i < list.count; ++i) {
        const Span& span = list.spans[i];
        if (std::uint64_t{span.start} + 1 >= headers_end ||
            std::any_of(list.spans, list.spans + i, [&](const Span& earlier) { return earlier.same_bytes(span); })) {
            continue;
        }
        DisplacementProbe probe{&headers, span.start};
        const std::uint64_t limit = headers_end - 1 - span.start;
        if (!e8e9_for_each_branch(data + span.start, span.length, limit, displacement_misses_headers, &probe)) {
            return false;
        }
    }
    return true;
}

} // namespace
} // namespace vesk

extern "C" VESK_API std::int32_t native_pe_bcj(std::uint8_t* data, std::uint64_t length,
                                               std::int32_t encode) noexcept {
    using namespace vesk;
    HeaderReads headers;
    SpanList list;
    if (!locate_headers(data, length, headers) || !collect_spans(data, length, headers, list) || list.count == 0 ||
        !spans_disjoint_or_equal(list) || !headers_outside_displacements(data, headers, list)) {
        return 0;
    }
    const BranchDirection direction = encode != 0 ? BranchDirection::encode : BranchDirection::decode;
    for (std::size_t i = 0; i < list.count; ++i) {
        const Span& span = list.spans[i];
        e8e9_convert(data + span.start, span.length, span.origin, direction);
    }
    return 1;
}
