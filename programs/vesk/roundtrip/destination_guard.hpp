// Whether a destination lies inside a source folder, judged by identity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/file_identity.hpp"
#include "paths.hpp"

namespace vesk::cli {

/// Which of the folders with identities `sources` DEST would lie inside, or
/// be, judged by identity and not by spelling: DEST's deepest existing
/// ancestor (itself, if it exists) is resolved to its real path, and that
/// path and each of its parents is compared with every source. Empty when it
/// lies in none; `problem` is set when that cannot be told.
std::optional<std::size_t> source_holding(const NativePath& destination, const std::vector<FileIdentity>& sources,
                                          std::string& problem);

} // namespace vesk::cli
