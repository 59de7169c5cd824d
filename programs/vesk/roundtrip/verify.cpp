// Verifying: every file of DEST compared with its source byte for byte as its
// batch is written, spread over the pool's threads; once all is restored, each
// file's metadata, each hard link as a name of the same file, each symbolic
// link's target and time, each folder's presence and metadata.
#include <filesystem>
#include <string>
#include <system_error>

#include "console.hpp"
#include "file_io.hpp"
#include "os/files.hpp"
#include "parallel.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

bool same_owners(const FileMetadata& a, const FileMetadata& b) { return a.owner == b.owner && a.group == b.group; }

/// Whether `target`'s restored metadata is the source's (less any set-id bit
/// that restore had to drop); reports any difference.
bool metadata_came_back(Run& run, const NativePath& target, const FileMetadata& source, bool link) {
    FileMetadata copy;
    std::string problem;
    if (!read_kept_metadata(target, copy, problem)) {
        run.fail(target, "cannot read its metadata: " + problem);
        return false;
    }
    if (run.keep_owners && !same_owners(source, copy)) {
        run.fail(target, "its owner or group differs from the source's");
        return false;
    }
    if (copy.modified != source.modified) {
        run.fail(target, "its modification time differs from the source's");
        return false;
    }
    if (!link && copy.permissions != source.permissions) {
        run.fail(target, std::string("its ") + permissions_name + " differ from the source's");
        return false;
    }
    return true;
}

/// Compares an entry's copy with its source, opened as packing opened it: from
/// SRC down without following a link, and only if it is still the file listed.
Sameness compare_with_source(Run& run, const Entry& entry, std::string& error) {
    ListedFile source;
    switch (source.open(run.sources[entry.root], entry.relative(), entry.metadata, error)) {
    case ListedOpen::opened: break;
    case ListedOpen::changed: error = shell_quoted(entry.source) + ": is no longer the file listed"; return Sameness::unreadable;
    case ListedOpen::failed: error = shell_quoted(entry.source) + ": cannot open: " + error; return Sameness::unreadable;
    }
    InputFile original(source.stream());
    InputFile copy(entry.target);
    return compare_files(original, entry.source, copy, entry.target, error);
}

/// Marks in `identical` each entry whose bytes came back and whose metadata
/// did too, on the pool's threads.
void verify_file_metadata(Run& run, std::vector<std::uint8_t>& identical) {
    parallel_for(run.entries.size(), worker_count(), [&](std::size_t i) {
        const Entry& entry = run.entries[i];
        if (entry.contents_same && metadata_came_back(run, entry.target, entry.metadata, false)) {
            identical[i] = 1;
            ++run.identical;
        }
    });
}

void verify_hard_links(Run& run, const std::vector<std::uint8_t>& entry_identical) {
    for (const auto& link : run.hard_links) {
        if (!link.made || entry_identical[link.first] == 0) {
            continue;
        }
        FileMetadata copy, first;
        std::string problem;
        if (!read_metadata(link.target, copy, problem) ||
            !read_metadata(run.entries[link.first].target, first, problem)) {
            run.fail(link.target, "cannot read its metadata: " + problem);
        } else if (copy.identity != first.identity) {
            run.fail(link.target, "is not a hard link of " + shell_quoted(run.entries[link.first].target));
        } else {
            ++run.identical;
        }
    }
}

void verify_symbolic_links(Run& run) {
    for (const auto& link : run.symbolic_links) {
        if (!link.made) {
            continue;
        }
        NativePath holds;
        std::string problem;
        if (!read_link(link.target, holds, problem)) {
            run.fail(link.target, "cannot read the symbolic link: " + problem);
        } else if (holds != link.holds) {
            run.fail(link.target, "the symbolic link holds " + shell_quoted(holds) + ", not " + shell_quoted(link.holds));
        } else if (metadata_came_back(run, link.target, link.metadata, true)) {
            ++run.links_identical;
        }
    }
}

void verify_folder(Run& run, const Folder& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder.target, error)) {
        run.fail(folder.target, "the folder was not created");
    } else if (!folder.metadata || metadata_came_back(run, folder.target, *folder.metadata, false)) {
        ++run.folders_found;
    }
}

} // namespace

void compare_contents(Run& run, const std::vector<std::size_t>& written) {
    parallel_for(written.size(), worker_count(), [&](std::size_t k) {
        Entry& entry = run.entries[written[k]];
        std::string error;
        switch (compare_with_source(run, entry, error)) {
        case Sameness::same: entry.contents_same = true; break;
        case Sameness::different: run.fail(entry.target, "differs from " + shell_quoted(entry.source)); break;
        case Sameness::unreadable: run.fail("cannot compare: " + error); break;
        }
        run.compared_bytes += entry.size;
    });
}

void verify(Run& run) {
    const Stopwatch clock;
    std::vector<std::uint8_t> entry_identical(run.entries.size(), 0);
    verify_file_metadata(run, entry_identical);
    verify_hard_links(run, entry_identical);
    verify_symbolic_links(run);
    for (std::size_t k = 1; k < run.folders.size(); ++k) {
        verify_folder(run, run.folders[k]);
    }
    run.seconds.compare += clock.seconds();
}

void verify_destination(Run& run) { verify_folder(run, run.folders.front()); }

} // namespace vesk::cli::roundtrip
