// Whether a destination lies inside a source folder, judged by identity, and
// whether it lies where another user could reach into it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/files.hpp"
#include "paths.hpp"

namespace vesk::cli {

/// Which of the folders with identities `sources` DEST would lie inside, or
/// be, judged by identity and not by spelling: DEST's deepest existing
/// ancestor (itself, if it exists) is resolved to its real path, and that
/// path and each of its parents is compared with every source. Empty when it
/// lies in none; `problem` is set when that cannot be told.
std::optional<std::size_t> source_holding(const NativePath& destination, const std::vector<FileIdentity>& sources,
                                          std::string& problem);

/// Where another user could reach into DEST during the run.
struct Exposure {
    enum class Kind {
        none,
        owned_by_another,   // DEST exists, and another user owns it
        writable_by_others, // `folder`, on DEST's real way, lets another user rename or replace what is in it
    } kind = Kind::none;
    NativePath folder;
};

/// Walks DEST's real way up from its deepest existing folder. A folder that
/// others can write is allowed only when it is sticky, its owner is trusted,
/// and the name below it on the way is one the run makes or a trusted user
/// owns (not an existing DEST). Kind::none also when it cannot be told
/// (`problem` is set then, as by source_holding).
Exposure destination_exposure(const NativePath& destination, std::string& problem);

} // namespace vesk::cli
