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

} // namespace vesk::cli
