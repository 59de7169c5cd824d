// Windows: wmain (linked with -municode), with each argument's UTF-16 units.
#if defined(_WIN32)

#include "os/entry.hpp"

int wmain(int argc, wchar_t** argv) { return vesk::cli::run_program(argc, argv); }

#endif
