// POSIX: the names service.
#if !defined(_WIN32)

#include <unistd.h>

#include "os/names.hpp"
#include "utf8.hpp"

namespace vesk::cli {

// POSIX: a name is bytes, taken for UTF-8 where it is valid UTF-8.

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

// POSIX: a folder holds any two names that differ by a byte.

const bool names_can_fold = false;

NativePath folded_name(const NativePath& name) { return name; }

bool same_entry_name(const NativePath& a, const NativePath& b) { return a == b; }

bool may_be_short_name(const NativePath&) { return false; }

bool name_in_use(const NativePath& path) { return ::access(path.c_str(), F_OK) == 0; }

// POSIX: a path means what it spells; nothing to turn it into.

NativePath system_path(const NativePath& operand) { return operand; }

} // namespace vesk::cli

#endif
