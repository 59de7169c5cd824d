// POSIX: a path means what it spells; nothing to turn it into.
#if !defined(_WIN32)

#include "os/system_path.hpp"

namespace vesk::cli {

NativePath system_path(const NativePath& operand) { return operand; }

} // namespace vesk::cli

#endif
