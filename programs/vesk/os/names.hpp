// The names service: names in the system's own form, which names one folder
// holds apart, and the system's path for an operand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "paths.hpp"

namespace vesk::cli {

// Names in the system's own form (bytes on POSIX, UTF-16 on Windows): what
// they are as the library's paths, as printed text, and character by character.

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

// Which names one folder of the destination can hold apart.

/// Whether names that differ can name one entry of a folder: on Windows, whose
/// file systems compare names without regard to case; never on POSIX.
extern const bool names_can_fold;

/// A key that is equal for names that may name one entry (Windows: the name
/// upper-cased by the invariant locale; POSIX: the name itself).
NativePath folded_name(const NativePath& name);

/// Whether `a` and `b` name one entry of a folder (Windows: CompareStringOrdinal
/// ignoring case, as the file system compares them).
bool same_entry_name(const NativePath& a, const NativePath& b);

/// Whether the system may hold `name` as the short 8.3 name of another entry
/// and open that entry by it (Windows: a name such as PROGRA~1 or PROG~FBU.TXT);
/// never on POSIX.
bool may_be_short_name(const NativePath& name);

/// Whether `path` names an entry now, under any of its names.
bool name_in_use(const NativePath& path);

// The path the tool uses for an operand, to hand the library and to open.

/// POSIX: the operand as given. Windows: its full path in the \\?\ form
/// (\\?\UNC\server\share\... for a share), in which the system takes every
/// name below it as it is spelt: a trailing dot or space, a device name such
/// as aux or com1, a path past 260 characters. The operand itself is read by
/// the usual Win32 rules but for its names, which are kept as spelt too.
NativePath system_path(const NativePath& operand);

} // namespace vesk::cli
