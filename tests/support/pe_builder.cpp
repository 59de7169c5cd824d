/*
 * Lays out a PE image in a zero-filled buffer from the fields of a PeImage. The size is settled
 * first, then section data is copied in, and the headers go on top, so they win where the two
 * overlap. All writes pass through a writer that drops whatever falls outside the buffer, which
 * lets a description be cut short or point past its end.
 */
#include "support/pe_builder.hpp"

#include <algorithm>

namespace vesk::test {
namespace {

// Keeps a reference, so the buffer must outlive it. The bounds are checked byte by byte: a field
// that crosses the end is written in part.
class Writer {
public:
    explicit Writer(Bytes& bytes) : bytes_(bytes) {}

    void bytes(std::uint64_t at, const std::uint8_t* from, std::size_t count) {
        for (std::size_t i = 0; i < count && at + i < bytes_.size(); ++i) {
            bytes_[at + i] = from[i];
        }
    }
    void le(std::uint64_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            if (at + i < bytes_.size()) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

private:
    Bytes& bytes_;
};

} // namespace

Bytes PeImage::build() const {
    // Starts from the 64 bytes of the DOS header or the end of the section table, whichever is
    // larger; the index one past the last section gives that end.
    std::uint64_t end = std::max<std::uint64_t>(64, section_header(sections.size()));
    for (const auto& section : sections) {
        end = std::max<std::uint64_t>(end, std::uint64_t{section.raw_pointer} + section.raw_data.size());
    }
    // A given size replaces the computed one and may be smaller or larger.
    Bytes image(size.value_or(static_cast<std::size_t>(end)), 0);
    Writer put(image);
    for (const auto& section : sections) {
        put.bytes(section.raw_pointer, section.raw_data.data(), section.raw_data.size());
    }
    put.bytes(0, reinterpret_cast<const std::uint8_t*>("MZ"), 2);
    put.le(0x3C, lfanew, 4);
    put.bytes(lfanew, reinterpret_cast<const std::uint8_t*>("PE\0\0"), 4);
    put.le(lfanew + 4, 0x8664, 2); // Machine: x86-64
    // The header may claim a different number of sections than are written below.
    put.le(lfanew + 6, section_count.value_or(static_cast<std::uint16_t>(sections.size())), 2);
    put.le(lfanew + 20, optional_header_size, 2);
    put.le(lfanew + 22, 0x0022, 2); // executable, large-address aware
    if (optional_header_size >= 2) put.le(lfanew + 24, 0x020B, 2); // PE32+ magic
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const PeSection& section = sections[i];
        const std::uint64_t header = section_header(i);
        std::uint8_t name[8] = {};
        // Longer names are cut at 8 bytes; shorter ones are padded with zeros.
        std::copy_n(section.name.begin(), std::min<std::size_t>(8, section.name.size()), name);
        put.bytes(header, name, 8);
        put.le(header + 8, section.raw_size, 4); // VirtualSize
        put.le(header + 12, section.virtual_address, 4);
        put.le(header + 16, section.raw_size, 4);
        put.le(header + 20, section.raw_pointer, 4);
        put.le(header + 36, section.characteristics, 4);
    }
    return image;
}

PeImage simple_pe(const Bytes& code) {
    PeImage image;
    image.sections.push_back({".text", 0x1000, static_cast<std::uint32_t>(code.size()), 0x400,
                              scn_cnt_code | scn_mem_execute | scn_mem_read, code});
    // Rounds the code size up to the next 0x200: 0x201 bytes take 0x400, so the data starts at
    // 0x800.
    const std::uint32_t data_pointer = 0x400 + ((static_cast<std::uint32_t>(code.size()) + 0x1FF) & ~0x1FFu);
    // Addresses round up to 0x1000 instead. The section is full of E8 bytes but lacks the execute
    // flag 0x20000000, so a filter that converts only code must leave it as it is.
    image.sections.push_back({".data", 0x1000 + ((static_cast<std::uint32_t>(code.size()) + 0xFFF) & ~0xFFFu),
                              0x200, data_pointer, 0xC0000040, Bytes(0x200, 0xE8)});
    return image;
}

} // namespace vesk::test
