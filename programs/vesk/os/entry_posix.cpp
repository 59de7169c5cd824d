// POSIX: main, with each argument's bytes.
#if !defined(_WIN32)

#include "os/entry.hpp"

int main(int argc, char** argv) { return vesk::cli::run_program(argc, argv); }

#endif
