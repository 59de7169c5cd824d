// POSIX: a folder holds any two names that differ by a byte.
#if !defined(_WIN32)

#include "os/folder_names.hpp"

namespace vesk::cli {

const bool names_can_fold = false;

NativePath folded_name(const NativePath& name) { return name; }

bool same_entry_name(const NativePath& a, const NativePath& b) { return a == b; }

} // namespace vesk::cli

#endif
