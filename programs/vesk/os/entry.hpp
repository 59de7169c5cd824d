// The program's entry point on each system: main() on POSIX, wmain() on
// Windows, where the arguments arrive as UTF-16, as the library takes paths.
#pragma once

#include "paths.hpp"

namespace vesk::cli {

/// Runs the command line as the system gave it; the process's exit code.
int run_program(int argc, NativePath::value_type** argv);

} // namespace vesk::cli
