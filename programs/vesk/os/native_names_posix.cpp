// POSIX: a name is bytes, taken for UTF-8 where it is valid UTF-8.
#if !defined(_WIN32)

#include "os/native_names.hpp"
#include "utf8.hpp"

namespace vesk::cli {

std::optional<LibraryPath> to_library_path(const NativePath& path) {
    std::u16string units;
    if (!utf8_to_utf16(path, units)) {
        return std::nullopt;
    }
    return units;
}

std::string display(const NativePath& path) { return path; }

std::string raw_name(const NativePath& path) { return path; }

NameCharacter next_name_character(const NativePath& name, std::size_t i) {
    const Utf8Char character = decode_utf8(name, i);
    return {character.code, character.length != 0, character.length != 0 ? character.length : 1};
}

} // namespace vesk::cli

#endif
