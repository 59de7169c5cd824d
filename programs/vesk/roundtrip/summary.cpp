// The summary: what the run held and did, each phase's rate and time, and a
// last line that says what came back and what was compared.
#include <algorithm>
#include <cstdio>
#include <string>

#include "console.hpp"
#include "os/attributes.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// The MB/s of `bytes` done in `seconds`.
double megabytes_per_second(std::uint64_t bytes, double seconds) {
    // A phase that took no measurable time shows 0.0 instead of dividing by zero. A megabyte is a
    // million bytes here: 250,000,000 bytes in 2 s give 125.0.
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

/// Prints one line of at most 255 bytes, formatted as printf does.
template <typename... Values>
void print_line(const char* format, Values... values) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, format, values...);
    // snprintf returns the length the whole text would have had, or a negative number on an error.
    // Both are clamped to what the buffer holds: 300 becomes 255, -1 becomes 0. A line cut this
    // way loses its newline too.
    print_out(std::string_view(line, std::min(sizeof line - 1, static_cast<std::size_t>(std::max(0, length)))));
}

} // namespace

// Reads `seconds`, `links_identical` and `folders_found`, which are plain fields and not atomics,
// so no phase may still be running when this is called.
int summarise(const Plan& plan, const Outcomes& outcomes, const Tally& tally) {
    std::size_t duplicates = 0, filtered = 0, empty = 0;
    std::uint64_t duplicate_bytes = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const std::uint8_t status = outcomes.entries[i].status;
        const std::uint64_t size = plan.entries[i].size;
        duplicates += status == FILE_DUPLICATE;
        duplicate_bytes += status == FILE_DUPLICATE ? size : 0;
        filtered += status == FILE_STORED_FILTERED;
        empty += size == 0;
    }
    // An atomic cannot be copied and print_line takes its values by value, so each counter is read
    // into a plain variable here or with load() below.
    const std::uint64_t packed = tally.packed_bytes;
    const std::size_t failures = tally.failures, identical = tally.identical;
    std::size_t links_made = 0;
    // The sum is a count only as long as each flag is 0 or 1.
    for (const std::uint8_t made : outcomes.hard_link_made) {
        links_made += made;
    }
    for (const std::uint8_t made : outcomes.symbolic_link_made) {
        links_made += made;
    }
    // Hard links count as files because verify_hard_links adds to the same `identical` as the
    // entries do: 10 entries and 2 hard links need 12.
    const std::size_t files = plan.entries.size() + plan.hard_links.size();
    const PhaseSeconds& seconds = tally.seconds;
    // A path may be longer than print_line's buffer, so this line goes to print_out whole.
    print_out("vesk roundtrip into " + shell_quoted(plan.destination) + "\n");
    print_line("  files       %zu (%s), %zu empty, in %zu folders\n", files, megabytes(plan.total_bytes).c_str(), empty,
               plan.folders.size());
    print_line("  duplicates  %zu files (%s) left out of the packed batches\n", duplicates,
               megabytes(duplicate_bytes).c_str());
    print_line("  filtered    %zu PE images through the branch filter\n", filtered);
    print_line("  packed      %s in %zu batches\n", megabytes(packed).c_str(), tally.batch_count.load());
    // The rate is over all bytes listed, duplicates included, not over the packed size.
    print_line("  pack        %8.1f MB/s  %7.3f s\n", megabytes_per_second(plan.total_bytes, seconds.pack),
               seconds.pack);
    print_line("  folders     %8zu made   %7.3f s\n", plan.folders.size(), seconds.folders);
    print_line("  write       %8.1f MB/s  %7.3f s\n", megabytes_per_second(tally.written_bytes.load(), seconds.write),
               seconds.write);
    print_line("  links       %8zu made   %7.3f s  (of %zu hard, %zu symbolic)\n", links_made, seconds.links,
               plan.hard_links.size(), plan.symbolic_links.size());
    // Each optional piece brings its own comma, this one after it and `attributes` before it, so
    // an empty piece leaves no stray comma in the two lists.
    const char* const owners = plan.keep_owners ? "owners, " : "";
    // What this system keeps beyond permissions and times, in the restore's
    // and the compare's lists; and what it does not keep, said so.
    const bool attributes_kept = attributes_not_kept[0] == '\0';
    const char* const attributes = attributes_kept ? ", ACLs, extended attributes" : "";
    print_line("  restore     %8zu set    %7.3f s  (%smodification times, %s%s)\n", tally.restored.load(),
               seconds.restore, owners, permissions_name, attributes);
    if (!attributes_kept) {
        print_line("  not kept    %s\n", attributes_not_kept);
    }
    if (tally.attributes_set > 0) {
        print_line("  attributes  %zu ACLs and extended attributes set\n", tally.attributes_set.load());
    }
    if (tally.link_attributes_left > 0) {
        print_line("  attributes  %zu of symbolic links left: the system sets none on a link\n",
                   tally.link_attributes_left.load());
    }
    if (tally.sparse_files > 0) {
        print_line("  sparse      %zu files with holes, %zu of them written whole (DEST keeps no holes)\n",
                   tally.sparse_files.load(), tally.sparse_whole.load());
    }
    if (tally.set_id_cleared > 0) {
        print_line("  set-id      bits cleared on %zu entries whose owner or group the copy does not keep\n",
                   tally.set_id_cleared.load());
    }
    // A file's full size is counted once even if it differed or could not be read, and verify adds
    // its metadata checks to the time.
    print_line("  compare     %8.1f MB/s  %7.3f s\n", megabytes_per_second(tally.compared_bytes.load(),
               seconds.compare),
               seconds.compare);
    // Skipped special files are only mentioned: they do not enter the verdict below.
    if (plan.skipped > 0) {
        print_line("  not packed  %zu special files (devices, pipes, sockets)\n", plan.skipped);
    }
    // No failures is not enough: the verify functions pass over some items without a report, such
    // as a hard link whose first file was not identical, and only the counts show those. Folder 0
    // is counted by verify_destination alone, so that must have run as well as verify.
    const bool complete = failures == 0 && identical == files &&
                          tally.links_identical == plan.symbolic_links.size() &&
                          tally.folders_found == plan.folders.size();
    if (complete) {
        print_line("  result      all %zu files, %zu folders and %zu symbolic links came back identical "
                   "(compared: contents, %s%s%s, modification times, hard links%s)\n",
                   files, plan.folders.size(), plan.symbolic_links.size(), owners, permissions_name, attributes,
                   symbolic_links_kept ? ", link targets" : "");
        return exit_ok;
    }
    // Only files are counted here, so a run whose one problem is a folder can print 12 of 12 files
    // and still fail.
    print_line("  result      %zu of %zu files came back identical; %zu problems reported above\n", identical,
               files, failures);
    return exit_failed;
}

} // namespace vesk::cli::roundtrip
