// vesk crc FILE...: each file's CRC-32.
//
//   crc_command.cpp  options, help, and each file streamed through fast_crc32
#pragma once

#include "command.hpp"

namespace vesk::cli {

int run_crc(const Arguments& arguments);

} // namespace vesk::cli
