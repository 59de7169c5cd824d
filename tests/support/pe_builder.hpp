// A tiny builder of PE images for tests: a DOS header with e_lfanew, the PE
// signature, a file header, an optional header of zeros and a section table,
// with each section's raw data in place. Only the fields a PE reader needs
// are filled in; the images are not meant to load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vesk::test {

inline constexpr std::uint32_t scn_cnt_code = 0x00000020;
inline constexpr std::uint32_t scn_mem_execute = 0x20000000;
inline constexpr std::uint32_t scn_mem_read = 0x40000000;

struct PeSection {
    std::string name;                  // its first 8 bytes, NUL-padded
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;        // SizeOfRawData
    std::uint32_t raw_pointer = 0;     // PointerToRawData
    std::uint32_t characteristics = 0;
    Bytes raw_data;                    // written at raw_pointer, cut at the image's end
};

struct PeImage {
    std::uint32_t lfanew = 0x40;
    std::uint16_t optional_header_size = 0xF0;
    std::optional<std::uint16_t> section_count; // NumberOfSections; the number of sections if unset
    std::vector<PeSection> sections;
    std::optional<std::size_t> size;            // image length; by default up to the last byte written

    std::uint64_t section_table() const { return std::uint64_t{lfanew} + 24 + optional_header_size; }
    std::uint64_t section_header(std::size_t index) const { return section_table() + 40 * index; }

    /// Raw data first, headers over them, so a section may cover the headers.
    /// Bytes past `size` are left out.
    Bytes build() const;
};

/// A plain image: an executable ".text" section holding `code` at 0x400 (VA
/// 0x1000), then a ".data" section full of 0xE8 bytes that no filter may touch.
PeImage simple_pe(const Bytes& code);

} // namespace vesk::test
