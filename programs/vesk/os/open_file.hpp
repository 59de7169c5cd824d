// Opening a file by its system name with the C library, for the tool's own
// streamed reads (CRC-32 and comparison).
#pragma once

#include <cstdio>

#include "paths.hpp"

namespace vesk::cli {

/// The file opened for reading in binary mode, or null with errno set.
std::FILE* open_for_reading(const NativePath& path);

} // namespace vesk::cli
