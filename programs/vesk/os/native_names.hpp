// Names in the system's own form (bytes on POSIX, UTF-16 on Windows): what
// they are as the library's paths, as printed text, and character by character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "paths.hpp"

namespace vesk::cli {

/// The path as the library takes it, NUL-terminated UTF-16. Empty when a POSIX
/// name is not valid UTF-8: the library could not name that file.
std::optional<LibraryPath> to_library_path(const NativePath& path);

/// The path as printed: the name's own bytes on POSIX, UTF-8 on Windows.
std::string display(const NativePath& path);

/// The name as the system spells it, for output that scripts read back raw
/// (-0): the bytes themselves on POSIX, UTF-8 on Windows.
std::string raw_name(const NativePath& path);

/// One step through a name: a character, or one unit that encodes none.
struct NameCharacter {
    char32_t code;     // the character, or the raw unit when !valid
    bool valid;
    std::size_t units; // units of the name it took, at least 1
};

/// The character of `name` that starts at unit `i` (below its size): strict
/// UTF-8 on POSIX, UTF-16 with its surrogate pairs on Windows.
NameCharacter next_name_character(const NativePath& name, std::size_t i);

} // namespace vesk::cli
