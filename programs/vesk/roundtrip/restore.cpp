// Restoring: each written file's, made link's and folder's modification time
// and permissions (the read-only attribute on Windows). The times of folders
// change with each entry made in them, so those come last, deepest first.
#include <filesystem>
#include <string>
#include <system_error>

#include "os/file_metadata.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {

void restore(Run& run) {
    const Stopwatch clock;
    const auto set = [&run](const NativePath& path, const FileMetadata& metadata, bool link) {
        std::string problem;
        if (restore_metadata(path, metadata, link, problem)) {
            ++run.restored;
        } else {
            run.fail(path, problem);
        }
    };
    for (const auto& entry : run.entries) {
        if (entry.written) {
            set(entry.target, entry.metadata, false);
        }
    }
    for (const auto& link : run.symbolic_links) {
        if (link.made) {
            set(link.target, link.metadata, true);
        }
    }
    for (auto folder = run.folders.rbegin(); folder != run.folders.rend(); ++folder) {
        std::error_code missing; // a folder not made is reported by verify
        if (folder->metadata && std::filesystem::is_directory(folder->target, missing)) {
            set(folder->target, *folder->metadata, false);
        }
    }
    run.seconds.restore = clock.seconds();
}

} // namespace vesk::cli::roundtrip
