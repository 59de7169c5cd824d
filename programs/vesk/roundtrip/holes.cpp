// Holes: a source that takes less room on disk than its size is asked where
// its data lies (only such a source: the others cost nothing more). Streamed
// copies leave its holes unwritten; a file written by the library from a
// batch is written whole, checked against its CRC-32, then has the source's
// holes punched into it before the compare reads it, so for a moment it
// takes its whole size in DEST.
#include <string>
#include <vector>

#include "os/attributes.hpp"
#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"
#include "roundtrip/writing.hpp"

namespace vesk::cli::roundtrip {

bool find_holes(Tally& tally, const Entry& entry, const NativePath& name, std::vector<DataRun>& runs) {
    std::string problem;
    if (!data_runs(name, entry.size, runs, problem)) {
        tally.fail(entry.source, "cannot tell where its holes are, so its copy is written whole: " + problem);
        return false;
    }
    std::uint64_t data = 0;
    for (const DataRun& run : runs) {
        data += run.length;
    }
    return data < entry.size;
}

void count_sparse_copy(Tally& tally, const FileMetadata& copy) {
    ++tally.sparse_files;
    tally.sparse_whole += !copy.sparse;
}

void punch_source_holes(const Plan& plan, Outcomes& outcomes, Tally& tally, const std::vector<std::size_t>& written) {
    for (const std::size_t i : written) {
        const Entry& entry = plan.entries[i];
        EntryOutcome& outcome = outcomes.entries[i];
        if (!entry.metadata.sparse || outcome.streamed || !outcome.written) {
            continue;
        }
        // The source opened as packing opened it, and only if it is still the file listed.
        ListedFile source;
        std::string problem;
        if (source.open(plan.sources[entry.root], entry.relative(), entry.metadata, problem) != ListedOpen::opened) {
            continue; // the compare opens it the same way and reports it
        }
        std::vector<DataRun> runs;
        if (!find_holes(tally, entry, source.library_name(), runs)) {
            continue;
        }
        bool unsupported = false;
        if (!punch_holes(plan.reached(entry.target), entry.size, runs, unsupported, problem)) {
            tally.fail(entry.target, "the source's holes cannot be punched into it: " + problem);
            continue;
        }
        // As it stands now, for a later duplicate copied from it.
        if (!read_metadata(plan.reached(entry.target), outcome.written_as, problem)) {
            tally.fail(entry.target, "written, but its metadata cannot be read: " + problem);
            outcome.written = false;
            continue;
        }
        ++tally.sparse_files;
        tally.sparse_whole += unsupported || !outcome.written_as.sparse;
    }
}

} // namespace vesk::cli::roundtrip
