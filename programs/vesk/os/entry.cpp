// The program's entry point on each system, the one file of the tool outside
// its library (vesk_cli), which the tool's unit tests link with a main of
// their own.
#include "os/process.hpp"

#if defined(_WIN32)
// wmain (linked with -municode): each argument's UTF-16 units, as the library takes paths.
int wmain(int argc, wchar_t** argv) { return vesk::cli::run_program(argc, argv); }
#else
// main: each argument's bytes.
int main(int argc, char** argv) { return vesk::cli::run_program(argc, argv); }
#endif
