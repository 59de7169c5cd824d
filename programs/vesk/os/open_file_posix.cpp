// POSIX: fopen takes the name's bytes.
#if !defined(_WIN32)

#include "os/open_file.hpp"

namespace vesk::cli {

std::FILE* open_for_reading(const NativePath& path) { return std::fopen(path.c_str(), "rb"); }

} // namespace vesk::cli

#endif
