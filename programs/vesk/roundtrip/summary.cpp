// The summary: what the run held and did, each phase's rate and time, and a
// last line that says what came back and what was compared.
#include <algorithm>
#include <cstdio>
#include <string>

#include "console.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {
namespace {

/// The MB/s of `bytes` done in `seconds`.
double megabytes_per_second(std::uint64_t bytes, double seconds) {
    // A phase too short to measure gives 0.0 instead of a division by zero. Megabytes are decimal
    // here: 50,000,000 bytes in 2 seconds give 25.0.
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

/// Prints one line of at most 255 bytes, formatted as printf does.
template <typename... Values>
void print_line(const char* format, Values... values) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, format, values...);
    // snprintf returns the length the whole text would have had, or a negative number on error, so
    // it is clamped to what the buffer holds: 300 becomes 255 and -1 becomes 0.
    print_out(std::string_view(line, std::min(sizeof line - 1, static_cast<std::size_t>(std::max(0, length)))));
}

} // namespace

// Must run after both verify and verify_destination: the first counts the folders from index 1 on,
// the second adds DEST itself, and folders_found reaches folders.size() only with both. The value
// returned is the exit status of the command.
int summarise(const Run& run) {
    std::size_t duplicates = 0, filtered = 0, empty = 0;
    std::uint64_t duplicate_bytes = 0;
    for (const auto& entry : run.entries) {
        duplicates += entry.status == FILE_DUPLICATE;
        duplicate_bytes += entry.status == FILE_DUPLICATE ? entry.size : 0;
        filtered += entry.status == FILE_STORED_FILTERED;
        empty += entry.size == 0;
    }
    // Copied into plain integers, since print_line hands its values straight to snprintf.
    const std::uint64_t packed = run.packed_bytes;
    const std::size_t failures = run.failures, identical = run.identical;
    std::size_t links_made = 0;
    for (const auto& link : run.hard_links) {
        links_made += link.made;
    }
    for (const auto& link : run.symbolic_links) {
        links_made += link.made;
    }
    // A hard link counts as a file of its own, as it does in run.identical: 10 entries with 2
    // further names need 12 identical.
    const std::size_t files = run.entries.size() + run.hard_links.size();
    const PhaseSeconds& seconds = run.seconds;
    print_out("vesk roundtrip into " + shell_quoted(run.destination) + "\n");
    print_line("  files       %zu (%s), %zu empty, in %zu folders\n", files, megabytes(run.total_bytes).c_str(), empty,
               run.folders.size());
    print_line("  duplicates  %zu files (%s) left out of the packed batches\n", duplicates,
               megabytes(duplicate_bytes).c_str());
    print_line("  filtered    %zu PE images through the branch filter\n", filtered);
    print_line("  packed      %s in %zu batches\n", megabytes(packed).c_str(), run.batch_count.load());
    // The rate is taken over total_bytes, not over the packed bytes, so duplicates left out of the
    // batches still count as work done.
    print_line("  pack        %8.1f MB/s  %7.3f s\n", megabytes_per_second(run.total_bytes, seconds.pack), seconds.pack);
    print_line("  folders     %8zu made   %7.3f s\n", run.folders.size(), seconds.folders);
    print_line("  write       %8.1f MB/s  %7.3f s\n", megabytes_per_second(run.written_bytes.load(), seconds.write),
               seconds.write);
    print_line("  links       %8zu made   %7.3f s  (of %zu hard, %zu symbolic)\n", links_made, seconds.links,
               run.hard_links.size(), run.symbolic_links.size());
    // Owners are named only when they were kept, which is also the only case in which verify
    // compares them.
    const char* const owners = run.keep_owners ? "owners, " : "";
    print_line("  restore     %8zu set    %7.3f s  (%smodification times, %s)\n", run.restored.load(), seconds.restore,
               owners, permissions_name);
    if (run.set_id_cleared > 0) {
        print_line("  set-id      bits cleared on %zu entries whose owner or group the copy does not keep\n",
                   run.set_id_cleared.load());
    }
    print_line("  compare     %8.1f MB/s  %7.3f s\n", megabytes_per_second(run.compared_bytes.load(), seconds.compare),
               seconds.compare);
    if (run.skipped > 0) {
        print_line("  not packed  %zu special files (devices, pipes, sockets)\n", run.skipped);
    }
    // The counts are tested beside the failures because verify passes over a link that was not
    // made without reporting it; such a link still leaves its count short.
    const bool complete = failures == 0 && identical == files &&
                          run.links_identical == run.symbolic_links.size() && run.folders_found == run.folders.size();
    if (complete) {
        print_line("  result      all %zu files, %zu folders and %zu symbolic links came back identical "
                   "(compared: contents, %s%s, modification times, hard links%s)\n",
                   files, run.folders.size(), run.symbolic_links.size(), owners, permissions_name,
                   symbolic_links_kept ? ", link targets" : "");
        return exit_ok;
    }
    // Every file may be identical here and the run still fail: 5 of 5 files with one folder's time
    // wrong reads "5 of 5" and 1 problem.
    print_line("  result      %zu of %zu files came back identical; %zu problems reported above\n", identical,
               files, failures);
    return exit_failed;
}

} // namespace vesk::cli::roundtrip
