// POSIX: a folder holds any two names that differ by a byte.
#if !defined(_WIN32)

#include <unistd.h>

#include "os/folder_names.hpp"

namespace vesk::cli {

const bool names_can_fold = false;

NativePath folded_name(const NativePath& name) { return name; }

bool same_entry_name(const NativePath& a, const NativePath& b) { return a == b; }

bool may_be_short_name(const NativePath&) { return false; }

bool name_in_use(const NativePath& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace vesk::cli

#endif
