// Windows: the C runtime's _isatty, true for a console.
#if defined(_WIN32)

#include <io.h>

#include <cstdio>

#include "os/terminal.hpp"

namespace vesk::cli {

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

} // namespace vesk::cli

#endif
