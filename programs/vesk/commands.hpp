// The table of the tool's commands, above every command's room: main.cpp
// dispatches through it and builds the usage text from it.
#pragma once

#include <span>

#include "command.hpp"

namespace vesk::cli {

/// Every command, in the order the usage text lists them.
std::span<const Command> commands();

} // namespace vesk::cli
