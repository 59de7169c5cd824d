#include "roundtrip/destination_guard.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "os/files.hpp"
#include "os/users.hpp"
#include "paths.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

/// The length of the path's root: "/", or on Windows "C:\", "\\?\C:\",
/// "\\server\share\" or "\\?\UNC\server\share\"; 0 for a relative path.
std::size_t root_length(const NativePath& path) {
    std::size_t i = 0;
    if (fs::path::preferred_separator == '\\') {
        const auto skip_names = [&](int names) {
            for (; names > 0; --names) {
                while (i < path.size() && !is_separator(path[i])) {
                    ++i;
                }
                if (names > 1 && i < path.size()) {
                    ++i;
                }
            }
        };
        const bool prefixed = path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
                              (path[2] == '?' || path[2] == '.') && is_separator(path[3]);
        if (prefixed) {
            i = 4;
            if (path.size() >= 8 && (path[4] == 'U' || path[4] == 'u') && (path[5] == 'N' || path[5] == 'n') &&
                (path[6] == 'C' || path[6] == 'c') && is_separator(path[7])) {
                i = 8;
                skip_names(2);
            } else if (path.size() >= 6 && path[5] == ':') {
                i = 6;
            }
        } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
            i = 2;
            skip_names(2);
        } else if (path.size() >= 2 && path[1] == ':') {
            i = 2;
        }
    }
    if (i < path.size() && is_separator(path[i])) {
        ++i;
    }
    return i;
}

/// The path without its last name, by its text; empty when only its root (or
/// nothing) is left. `last` receives the name taken off.
std::optional<NativePath> parent_text(const NativePath& path, NativePath* last = nullptr) {
    const std::size_t root = root_length(path);
    std::size_t end = path.size();
    while (end > root && is_separator(path[end - 1])) {
        --end;
    }
    if (end <= root) {
        return std::nullopt;
    }
    std::size_t start = end;
    while (start > root && !is_separator(path[start - 1])) {
        --start;
    }
    if (last != nullptr) {
        *last = path.substr(start, end - start);
    }
    std::size_t cut = start;
    while (cut > root && is_separator(path[cut - 1])) {
        --cut;
    }
    return path.substr(0, cut);
}

bool is_name(const NativePath& name, std::string_view dots) {
    return name.size() == dots.size() && std::equal(dots.begin(), dots.end(), name.begin());
}

/// The real folder DEST is to be in: DEST itself, resolved, when it exists;
/// else the folder in which its first missing name will be made.
struct Place {
    NativePath folder;
    bool destination_exists;
};

std::optional<Place> real_place(const NativePath& destination, std::string& problem) {
    NativePath existing = destination;
    std::vector<NativePath> missing; // DEST's names below `existing`, last first
    std::string ignored;
    while (!identity_of(existing.empty() ? NativePath(1, '.') : existing, Links::follow, ignored)) {
        NativePath last;
        const auto parent = parent_text(existing, &last);
        if (!parent) {
            return std::nullopt; // not even its root exists: nothing there to be inside
        }
        missing.push_back(std::move(last));
        existing = *parent;
    }
    // A ".." among the missing names climbs above `existing` once it is made.
    std::size_t depth = 0, climbs = 0;
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        if (is_name(*name, "..")) {
            depth > 0 ? --depth : ++climbs;
        } else if (!is_name(*name, ".")) {
            ++depth;
        }
    }
    auto current = resolved_path(existing.empty() ? NativePath(1, '.') : existing, problem);
    if (!current) {
        return std::nullopt;
    }
    for (; climbs > 0; --climbs) {
        if (auto parent = parent_text(*current)) {
            current = std::move(parent);
        }
    }
    return Place{std::move(*current), missing.empty()};
}

} // namespace

std::optional<std::size_t> source_holding(const NativePath& destination, const std::vector<FileIdentity>& sources,
                                          std::string& problem) {
    auto place = real_place(destination, problem);
    std::string ignored;
    for (auto current = place ? std::optional(place->folder) : std::nullopt; current && !current->empty();
         current = parent_text(*current)) {
        if (const auto identity = identity_of(*current, Links::follow, ignored)) {
            const auto found = std::find(sources.begin(), sources.end(), *identity);
            if (found != sources.end()) {
                return static_cast<std::size_t>(found - sources.begin());
            }
        }
    }
    return std::nullopt;
}

Exposure destination_exposure(const NativePath& destination, std::string& problem) {
    const auto place = real_place(destination, problem);
    if (!place) {
        return {};
    }
    std::optional<NativePath> folder = place->folder;
    // What lies below `folder` on DEST's way: made by the run, or there already.
    bool child_made_by_run = !place->destination_exists;
    bool child_is_destination = false;
    bool child_trusted = true;
    if (place->destination_exists) {
        if (!folder_access(place->folder).owned_by_running_user) {
            return {Exposure::Kind::owned_by_another, place->folder};
        }
        folder = parent_text(place->folder);
        child_is_destination = true;
    }
    for (; folder && !folder->empty(); folder = parent_text(*folder)) {
        const FolderAccess access = folder_access(*folder);
        // In a sticky folder of a trusted owner, nobody else can move a name
        // that the run makes, or one of a trusted owner; an existing DEST
        // there is refused all the same, as anyone could have made it ready.
        const bool held = access.sticky && access.trusted_owner &&
                          (child_made_by_run || (child_trusted && !child_is_destination));
        if (access.writable_by_others && !held) {
            return {Exposure::Kind::writable_by_others, *folder};
        }
        child_made_by_run = false;
        child_is_destination = false;
        child_trusted = access.trusted_owner;
    }
    return {};
}

HeldDestination hold_destination(const NativePath& destination, HeldFolder& held, std::string& problem,
                                 const std::function<void()>& after_parents) {
    // The nearest existing ancestor, found by its text as real_place finds it.
    NativePath existing = destination;
    std::vector<NativePath> missing; // last first
    std::string ignored;
    while (!identity_of(existing.empty() ? NativePath(1, '.') : existing, Links::follow, ignored)) {
        NativePath last;
        const auto parent = parent_text(existing, &last);
        if (!parent) {
            problem = "cannot be created: not even its root exists";
            return {HeldDestination::Outcome::failed, destination};
        }
        missing.push_back(std::move(last));
        existing = *parent;
    }
    HeldFolder here;
    NativePath where = existing.empty() ? NativePath(1, '.') : existing;
    // The operand's own existing part, whose real way destination_exposure
    // judged: opened by its name once, as the operand names it.
    if (!here.open(where, problem)) {
        problem = "cannot be opened: " + problem;
        return {HeldDestination::Outcome::failed, where};
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        const bool last = name + 1 == missing.rend();
        if (last && after_parents) {
            after_parents();
        }
        HeldFolder next;
        HeldOpen outcome = HeldOpen::changed;
        if (!is_name(*name, ".") && !is_name(*name, "..")) {
            outcome = here.make_folder(*name, next, problem);
            if (outcome == HeldOpen::opened && !last && !release_private_folder(next, problem)) {
                return {HeldDestination::Outcome::failed, next.path()};
            }
        }
        if (outcome == HeldOpen::changed) { // there already: made by another since, or "." or ".."
            outcome = here.open_folder(*name, nullptr, next, problem);
            const NativePath shown = join(here.path(), *name);
            if (outcome == HeldOpen::changed) {
                problem = "is a symbolic link or no folder, put there while the run began";
                return {HeldDestination::Outcome::refused, shown};
            }
            // "." and "..": folders on the real way that destination_exposure judged.
            if (outcome == HeldOpen::opened && !is_name(*name, ".") && !is_name(*name, "..")) {
                const FolderAccess access = folder_access(next);
                if (access.writable_by_others || (last && !access.owned_by_running_user)) {
                    problem = "was made by another user while the run began";
                    return {HeldDestination::Outcome::refused, shown};
                }
            }
        }
        if (outcome != HeldOpen::opened) {
            problem = "cannot be created: " + problem;
            return {HeldDestination::Outcome::failed, join(here.path(), *name)};
        }
        here = std::move(next);
    }
    if (missing.empty() && after_parents) {
        after_parents();
    }
    held = std::move(here);
    return {HeldDestination::Outcome::held, {}};
}

} // namespace vesk::cli
