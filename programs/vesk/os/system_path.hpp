// The path the tool uses for an operand, to hand the library and to open.
#pragma once

#include "paths.hpp"

namespace vesk::cli {

/// POSIX: the operand as given. Windows: its full path in the \\?\ form
/// (\\?\UNC\server\share\... for a share), in which the system takes every
/// name below it as it is spelt: a trailing dot or space, a device name such
/// as aux or com1, a path past 260 characters. The operand itself is read by
/// the usual Win32 rules but for its names, which are kept as spelt too.
NativePath system_path(const NativePath& operand);

} // namespace vesk::cli
