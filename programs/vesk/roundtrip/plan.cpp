// The run's plan: the operands checked, then each SRC listed into the records
// of plan.hpp, with its place under DEST.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "console.hpp"
#include "file_tree.hpp"
#include "operands.hpp"
#include "options.hpp"
#include "os/attributes.hpp"
#include "os/files.hpp"
#include "os/names.hpp"
#include "os/users.hpp"
#include "quoting.hpp"
#include "roundtrip/destination_guard.hpp"
#include "roundtrip/pause_points.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"

namespace vesk::cli::roundtrip {
namespace fs = std::filesystem;
namespace {

/// Files with several names, by identity: the entry of the name met first.
using NamedFiles = std::unordered_map<FileIdentity, std::size_t, FileIdentityHash>;

/// Whether a file's name ends in .exe, .dll or .sys, in any case.
bool is_pe_name(const NativePath& path) {
    if (path.size() < 4 || path[path.size() - 4] != '.') {
        return false;
    }
    char extension[3];
    for (std::size_t i = 0; i < 3; ++i) {
        using Unit = std::make_unsigned_t<NativePath::value_type>;
        const auto unit = static_cast<std::uint32_t>(static_cast<Unit>(path[path.size() - 3 + i]));
        const std::uint32_t lower = unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit;
        extension[i] = lower < 0x80 ? static_cast<char>(lower) : '?';
    }
    const std::string_view name(extension, 3);
    return name == "exe" || name == "dll" || name == "sys";
}

/// The last name of a folder's path, also when it ends in a separator.
fs::path folder_name(const fs::path& folder) {
    const fs::path normal = fs::absolute(folder).lexically_normal();
    return normal.has_filename() ? normal.filename() : normal.parent_path().filename();
}

/// The operands as written (for the names under DEST) and as opened.
struct Operands {
    std::vector<NativePath> written_sources;
    std::vector<NativePath> sources;
    NativePath destination;
};

/// Whether the operands make a run: every SRC a folder, their names apart
/// when DEST holds several, DEST new or empty, outside every SRC, and where no
/// other user can reach into it. Messages print the operands as written.
bool operands_fit(Tally& tally, const Operands& operands) {
    // By path: each operand itself, as the user named it, is what is judged
    // here; nothing below a SRC or DEST is reached by path.
    const std::vector<NativePath>& sources = operands.sources;
    const NativePath& destination = operands.destination;
    std::error_code error;
    if (fs::exists(destination, error) &&
        (!fs::is_directory(destination, error) || !fs::is_empty(destination, error))) {
        report_usage_error(command, shell_quoted(destination) + ": exists and is not an empty folder");
        return false;
    }
    std::vector<FileIdentity> identities;
    std::set<fs::path> names;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const NativePath& source = sources[k];
        const fs::path name = folder_name(operands.written_sources[k]);
        std::string problem;
        const auto identity = identity_of(source, Links::follow, problem);
        if (!identity || !fs::is_directory(source, error)) {
            report_usage_error(command, shell_quoted(source) + ": not a folder" +
                                            (identity ? std::string() : ": " + problem));
            return false;
        }
        identities.push_back(*identity);
        if (sources.size() > 1 && !names.insert(name).second) {
            report_usage_error(command, shell_quoted(source) + ": two sources are named " +
                                            shell_quoted(name.native()) + "; DEST cannot hold both");
            return false;
        }
    }
    std::string problem;
    const auto holder = source_holding(destination, identities, problem);
    if (holder) {
        report_usage_error(command, shell_quoted(destination) + ": lies inside the source " +
                                        shell_quoted(sources[*holder]));
        return false;
    }
    if (!problem.empty()) {
        tally.fail(destination, "cannot tell whether it lies inside a source: " + problem);
        return false;
    }
    const Exposure exposure = destination_exposure(destination, problem);
    if (exposure.kind == Exposure::Kind::owned_by_another) {
        report_usage_error(command, shell_quoted(destination) + ": is owned by another user");
        return false;
    }
    if (exposure.kind == Exposure::Kind::writable_by_others) {
        report_usage_error(command, shell_quoted(destination) + ": lies in " + shell_quoted(exposure.folder) +
                                        ", which other users can write");
        return false;
    }
    return true;
}

/// Takes in one SRC's tree, to be recreated at `root` (DEST itself when
/// `root_is_copy`). A file already seen under another name becomes a hard link.
void add_tree(Plan& plan, const Tree& tree, const NativePath& root, bool root_is_copy, NamedFiles& named) {
    const auto source_root = static_cast<std::uint32_t>(plan.sources.size() - 1);
    for (std::size_t k = 0; k < tree.folders.size(); ++k) {
        const NativePath& folder = tree.folders[k];
        if (folder.empty() && root_is_copy) {
            plan.folders.front() = {tree.root, root, tree.folder_metadata[k], source_root, folder};
        } else {
            plan.folders.push_back(
                {join(tree.root, folder), join(root, folder), tree.folder_metadata[k], source_root, folder});
        }
    }
    for (const auto& file : tree.files) {
        const NativePath target = join(root, file.relative);
        if (file.metadata.link_count != 1) { // several names, or a count the listing did not give
            const auto [seen, added] = named.try_emplace(file.metadata.identity, plan.entries.size());
            if (!added) {
                plan.hard_links.push_back({file.path, target, seen->second, file.metadata});
                continue;
            }
        }
        plan.entries.push_back({.source = file.path,
                               .root = source_root,
                               .relative_at = file.path.size() - file.relative.size(),
                               .target = target,
                               .size = file.size,
                               .pe_image = is_pe_name(file.relative),
                               .metadata = file.metadata});
        plan.total_bytes += file.size;
    }
    for (const auto& link : tree.links) {
        plan.symbolic_links.push_back(
            {link.path, join(root, link.relative), link.target, link.metadata, source_root, link.relative});
    }
}

/// Whether DEST would take `name` (of the SRC `source`) for one of `taken`
/// (Windows: equal but for case); reported then. Else it joins them.
bool name_taken(Tally& tally, std::vector<NativePath>& taken, const NativePath& name, const NativePath& source) {
    for (const auto& earlier : taken) {
        if (same_entry_name(earlier, name)) {
            tally.fail(source, "not written: DEST cannot hold its name apart from the source named " +
                                 shell_quoted(earlier));
            return true;
        }
    }
    taken.push_back(name);
    return false;
}

/// DEST made (or opened) and held before anything of a SRC is opened, locked
/// against another run, checked empty and made private: from here until the
/// run has ended nobody else can open what is written below it, whatever
/// modes the copies have on the way.
std::optional<int> hold_destination(Plan& plan, Tally& tally) {
    const NativePath& destination = plan.destination;
    std::string problem;
    const HeldDestination held = hold_destination(destination, plan.destination_held, problem,
                                                  [&] { pause_at(plan.settings.pause, PausePoint::parents); });
    if (held.outcome == HeldDestination::Outcome::refused) {
        report_usage_error(command, shell_quoted(held.where) + ": " + problem);
        return exit_usage;
    }
    if (held.outcome == HeldDestination::Outcome::failed) {
        tally.fail(held.where, problem);
        return exit_failed;
    }
    switch (plan.destination_held.lock(problem)) {
    case FolderLock::locked: break;
    case FolderLock::busy:
        report_error(command, destination, "is in use by another run");
        return exit_usage;
    case FolderLock::unsupported:
        report_error(command, destination,
                     "cannot be locked (" + problem + "); another run into it at once is not kept out");
        break;
    }
    std::vector<ListedEntry> entries;
    if (!plan.destination_held.list(entries, problem) || !entries.empty()) {
        report_usage_error(command, shell_quoted(destination) + ": exists and is not an empty folder");
        return exit_usage;
    }
    if (!make_private_folder(plan.destination_held, problem)) {
        tally.fail(destination, "cannot be created: " + problem);
        return exit_failed;
    }
    return std::nullopt;
}

} // namespace

std::optional<int> plan(Plan& plan, Tally& tally, const std::vector<NativePath>& written_sources,
                        const NativePath& written_destination) {
    Operands operands{written_sources, {}, operand_path(written_destination)};
    for (const auto& source : written_sources) {
        operands.sources.push_back(operand_path(source));
    }
    if (!operands_fit(tally, operands)) {
        return exit_usage;
    }
    const NativePath& destination = operands.destination;
    plan.destination = destination;
    if (const auto code = hold_destination(plan, tally)) {
        return *code;
    }
    plan.keep_owners = owners_can_be_kept();
    plan.keep_system_attributes = system_attributes_can_be_kept();
    plan.folders.push_back({{}, destination, std::nullopt, 0, {}});
    NamedFiles named;
    std::vector<NativePath> names_under_destination;
    const bool several = written_sources.size() > 1;
    for (std::size_t k = 0; k < written_sources.size(); ++k) {
        const NativePath& source = operands.sources[k];
        const NativePath name = folder_name(written_sources[k]).native();
        if (several && name_taken(tally, names_under_destination, name, source)) {
            continue;
        }
        const NativePath root = several ? join(destination, name) : destination;
        std::string problem;
        if (!plan.sources.emplace_back().open(source, problem)) {
            tally.fail(source, "cannot open the folder: " + problem);
            continue;
        }
        const Tree tree = scan_tree(plan.sources.back(), command, TreeDetail::metadata, NamesApart::checked,
                                    [&] { pause_at(plan.settings.pause, PausePoint::listing); });
        tally.failures += tree.errors;
        plan.skipped += tree.skipped;
        add_tree(plan, tree, root, !several, named);
    }
    if (plan.entries.size() > static_cast<std::size_t>(INT32_MAX)) {
        tally.fail("too many files for one run");
        return exit_failed;
    }
    if (!make_packing_classes(plan)) {
        tally.fail("out of memory for the duplicate index");
        return exit_failed;
    }
    return std::nullopt;
}

} // namespace vesk::cli::roundtrip
