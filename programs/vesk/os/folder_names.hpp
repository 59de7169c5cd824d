// Which names one folder of the destination can hold apart.
#pragma once

#include "paths.hpp"

namespace vesk::cli {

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

} // namespace vesk::cli
