// Windows: a name is UTF-16 units, which need not pair up; the library takes
// them as they are.
#if defined(_WIN32)

#include <cstdint>
#include <exception>

#include "os/native_names.hpp"

namespace vesk::cli {

// Printing goes through std::filesystem's UTF-8 conversion, while stepping reads the raw units, so
// a name the conversion rejects can still be walked.
std::optional<LibraryPath> to_library_path(const NativePath& path) { return path; }

std::string display(const NativePath& path) {
    try {
        const std::u8string text = std::filesystem::path(path).u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return "(a name with an unpaired surrogate)";
    }
}

std::string raw_name(const NativePath& path) { return display(path); }

NameCharacter next_name_character(const NativePath& name, std::size_t i) {
    const char32_t unit = static_cast<std::uint16_t>(name[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size()) {
        const char32_t low = static_cast<std::uint16_t>(name[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            // The pair 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), true, 2};
        }
    }
    // A surrogate without its partner comes back as itself, not valid, and takes one unit, so a
    // walk still moves on.
    return {unit, unit < 0xD800 || unit > 0xDFFF, 1};
}

} // namespace vesk::cli

#endif
