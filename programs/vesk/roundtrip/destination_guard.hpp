// Whether a destination lies inside a source folder, judged by identity, and
// whether it lies where another user could reach into it; DEST made and held.
#pragma once

#include <cstddef>
#include <functional>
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

/// DEST held: made, with each missing parent, or opened, before anything of
/// a SRC is.
struct HeldDestination {
    enum class Outcome {
        held,
        refused, // a name on the way was taken by a link or by what others can reach (`problem`)
        failed,  // it cannot be made or opened (`problem`)
    } outcome = Outcome::failed;
    NativePath where; // the name on the way that was refused or failed
};

/// Opens DEST's nearest existing ancestor as DEST's operand names it (its
/// real way was judged by destination_exposure), then makes each missing
/// name below it in turn, one at a time from the folder made before, each
/// checked to be the folder made (the running user's, empty) and held. A
/// name that another run or user made first is opened without following a
/// link and taken only when it is a folder that no other user can reach (and
/// for DEST, the running user's); a link or anything else is refused. The
/// parents made get the mode mkdir -p gives; DEST stays as made (0700) or
/// as it was. `after_parents` is called once the parents are made, before
/// DEST itself is (a test's pause point).
HeldDestination hold_destination(const NativePath& destination, HeldFolder& held, std::string& problem,
                                 const std::function<void()>& after_parents);

} // namespace vesk::cli
