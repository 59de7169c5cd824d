// Names as printed: safe on a terminal and unambiguous in a script's input.
#pragma once

#include <string>

#include "paths.hpp"

namespace vesk::cli {

/// Names built on an operand are printed with the operand as it was written
/// (operands.hpp: as_written).
///
/// The name as it is, when it holds only printable characters of valid UTF-8
/// (UTF-16 on Windows) and no single quote; otherwise quoted as GNU ls quotes
/// for the shell: printable runs in '...', each single quote as \', and each
/// control character, byte that is not UTF-8 or unpaired surrogate in $'...'
/// ($'\n', $'\033', $'\377', $'\uD800'). So a printed name never spans two
/// lines, never moves the cursor, and holds a single quote only when quoted.
std::string shell_quoted(const NativePath& name);

/// The name as a JSON string, quotes included, control characters escaped. A
/// byte that is not UTF-8 becomes
/// the lone surrogate \udc80..\udcff, as Python's os.fsdecode maps it, and an
/// unpaired surrogate on Windows is written as its \uXXXX escape.
std::string json_quoted(const NativePath& name);

} // namespace vesk::cli
