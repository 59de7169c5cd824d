// POSIX: isatty on stderr's descriptor.
#if !defined(_WIN32)

#include <unistd.h>

#include <cstdio>

#include "os/terminal.hpp"

namespace vesk::cli {

bool stderr_is_terminal() { return ::isatty(::fileno(stderr)) != 0; }

} // namespace vesk::cli

#endif
