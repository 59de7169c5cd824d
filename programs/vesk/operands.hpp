// The operands of a command: the path the tool opens for each, and the
// spelling it prints names below it in.
#pragma once

#include "paths.hpp"

namespace vesk::cli {

/// The path to open for an operand (os/names.hpp: system_path, on Windows
/// absolute and in the \\?\ form), remembered beside the operand as written,
/// so that every name built on it is printed as the user spelt the operand.
/// Called before any thread of the run starts.
NativePath operand_path(const NativePath& operand);

/// A path built on an operand_path, spelt with the operand as written; any
/// other path as it is.
NativePath as_written(const NativePath& path);

} // namespace vesk::cli
