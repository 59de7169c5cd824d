// vesk dups [OPTION]... DIR...: groups of files with the same contents.
//
// The search goes: list the folders; keep the files that share their size and
// the CRC-32 of their first 4 KiB with another, once per file however many
// names reach it (candidates.cpp); compare those byte for byte, or by
// fingerprint (matching.cpp); print the sets, in the order of their first
// files. The candidate groups are spread over threads that are started once,
// about one per 16 MB still to read.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "console.hpp"
#include "dups/dups.hpp"
#include "file_tree.hpp"
#include "operands.hpp"
#include "options.hpp"
#include "os/names.hpp"
#include "os/process.hpp"
#include "quoting.hpp"
#include "threads.hpp"

namespace vesk::cli {
namespace fs = std::filesystem;
namespace {

using dups::command;
using dups::Group;

// Turns one command line into a dups::Run, has it searched, and prints what it found. run_dups
// settles every usage error before it looks at a folder; then list fills run.roots and run.files,
// find_sets returns groups of indices into run.files, and one of the two printers writes them.
// Since groups hold indices and not names, run.files must keep its order while any group is in
// use. Problems met on the way are reported and counted in run.failures, which lets the run go on
// and makes the exit status 1 at the end.
constexpr const char* help_text =
    "usage: vesk dups [OPTION]... DIR...\n"
    "Print the groups of files under the folders DIR that have the same contents.\n"
    "\n"
    "Only files that share their size and their first 4 KiB with another are read\n"
    "whole, and each group is compared byte for byte before it is printed. A file\n"
    "is listed once however many names reach it (hard links, a folder given twice\n"
    "or inside another): files are told apart by device and inode (volume serial\n"
    "number and file index on Windows), and the name met first is printed. Empty\n"
    "files, symbolic links and special files are never listed; links are not\n"
    "followed. A file replaced after its first read (by a link, a FIFO or another\n"
    "file) is reported and left out, never read.\n"
    "\n"
    "      --no-confirm  trust the content fingerprints; skip the byte comparison\n"
    "  -0, --print0      print each name raw, ended by a NUL, and end each group\n"
    "                    with one more NUL; no group headers\n"
    "      --json        print one JSON document instead: {\"groups\": [{\"size\": N,\n"
    "                    \"files\": [...]}...], \"summary\": {...}}\n"
    "      --summary-stdout  print the summary line on standard output, after the\n"
    "                    groups, instead of on standard error\n"
    "  -q, --quiet       draw no progress line\n"
    "  -h, --help        print this help and exit\n"
    "  --                end the options: what follows is a folder, even \"-x\"\n"
    "\n"
    "Output: for each group a line \"N files of S bytes\", its files one a line, and\n"
    "an empty line. A name holding a control character, a single quote or bytes\n"
    "that are not UTF-8 is quoted as GNU ls quotes names for the shell: 'a'$'\\n''b'.\n"
    "Then a summary line: the groups, the duplicate files (each group's files but\n"
    "one) and the bytes they take, on standard error unless --summary-stdout. With\n"
    "--json the summary is in the document and names are JSON strings.\n"
    "\n"
    "Environment:\n"
    "  VESK_TEST_PAUSE=compare  for the tests: once every candidate has been read\n"
    "                    once, the run says so on stderr, then stops itself (SIGSTOP)\n"
    "                    until it gets SIGCONT (not on Windows); any other value is a\n"
    "                    wrong command line. The variable is not passed on.\n"
    "\n"
    "Exit status: 0 when every file was read (and compared), 1 when some file or\n"
    "folder could not be, or standard output could not be written, 2 for a wrong\n"
    "command line or an unknown VESK_TEST_PAUSE.\n";

// A test seam: VESK_TEST_PAUSE=compare stops the run once, between the heads'
// reads and the compare, so that a test can swap a file at a moment it knows.
constexpr const char* pause_variable = "VESK_TEST_PAUSE";
constexpr const char* compare_pause = "compare";

// One flag per option, all off by default. The option table in run_dups holds the addresses of
// these fields, so parsing writes straight into them.
struct Options {
    bool no_confirm = false;
    bool print0 = false;
    bool json = false;
    bool summary_stdout = false;
    bool quiet = false;
};

/// Appends the regular, non-empty files under `folder` to the run, and holds
/// the folder open: every read of them starts there.
void list(dups::Run& run, const NativePath& folder) {
    const NativePath path = operand_path(folder);
    std::error_code error;
    HeldFolder root;
    std::string problem;
    // The error_code overload returns false instead of throwing, so a missing folder and a plain
    // file both end here with `problem` still empty and are called "not a folder". The root is
    // opened only once the path is known to be a folder.
    if (!fs::is_directory(fs::path(path), error) || !root.open(path, problem)) {
        report_error(command, folder, problem.empty() ? "not a folder" : "cannot open: " + problem);
        ++run.failures;
        return;
    }
    Tree tree = scan_tree(path, command);
    run.failures += tree.errors;
    // Taken before the push_back, so it is the position the root is about to get. Each file stores
    // it to find its root again, so roots must not be reordered or removed later.
    const std::size_t index = run.roots.size();
    run.roots.push_back(std::move(root));
    for (auto& file : tree.files) {
        if (file.size > 0) { // empty files have no contents to repeat
            // Must be worked out before file.path is moved from below. For a path "a/b/c.txt" (9
            // characters) with the relative part "b/c.txt" (7), it is 2, where the relative part
            // starts.
            const std::size_t relative_at = file.path.size() - file.relative.size(); // path ends with it
            run.files.push_back({std::move(file.path), index, relative_at, file.size});
        }
    }
}

/// Every set of equal files, in the order of their first files.
std::vector<Group> find_sets(dups::Run& run) {
    // File indices are handed to the library as std::int32_t ids, with -1 meaning no earlier file,
    // so each index has to fit. The check comes before the first grouping.
    if (run.files.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("too many files for one run");
    }
    const std::vector<Group> groups = dups::candidate_groups(run);
    if (run.pause_before_compare && can_stop_itself) { // every candidate read once, none compared yet
        report_error(command, std::string("paused at ") + compare_pause + " (" + pause_variable +
                                  "); SIGCONT lets it go on");
        stop_until_continued();
    }
    // Largest groups first, so that no thread is left with a long one at the end.
    std::vector<std::size_t> order(groups.size());
    std::uint64_t total = 0;
    // The files of a group share one size, so the first file's size times the count is the work: 3
    // files of 1000 bytes add 3000. Calling front() relies on no group being empty.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        order[g] = g;
        total += run.files[groups[g].front()].size * groups[g].size();
    }
    // The same weight as summed into `total`, so the progress steps add up to exactly that total.
    const auto bytes = [&](std::size_t g) { return run.files[groups[g].front()].size * groups[g].size(); };
    // Only `order` is sorted; the groups stay in place. Groups of 10, 50 and 20 bytes give the
    // order 1, 2, 0, and the stable sort keeps equal weights in group order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes(a) > bytes(b); });
    // One slot per group, made before the threads start. Each call writes only its own slot and
    // the vector never grows meanwhile, so no lock is needed.
    std::vector<std::vector<Group>> found(groups.size());
    Progress progress(run.confirm ? "compare" : "reading", groups.size(), total);
    // k is a place in the work order and order[k] the group it stands for; the result is filed
    // under the group's number.
    parallel_for(order.size(), run.threads, [&](std::size_t k) {
        found[order[k]] = dups::matching_sets(run, groups[order[k]]);
        progress.advance(1, bytes(order[k]));
    });
    progress.finish();
    std::vector<Group> sets;
    // A candidate group may yield no set, one, or several when it held more than one content, so
    // the slots are flattened into one list.
    for (auto& group_sets : found) {
        for (auto& set : group_sets) {
            sets.push_back(std::move(set));
        }
    }
    // Sorting by first index makes the output independent of the size order used for the work.
    // front() is valid because matching_sets drops sets of fewer than two files.
    std::sort(sets.begin(), sets.end(), [](const Group& a, const Group& b) { return a.front() < b.front(); });
    return sets;
}

struct Summary {
    std::size_t groups = 0;
    std::size_t repeats = 0;
    std::uint64_t wasted = 0;
};

// Builds each set in one reused string and hands it over whole, one print_out per set.
void print_text(const dups::Run& run, const std::vector<Group>& sets, bool print0) {
    std::string text;
    for (const auto& set : sets) {
        text.clear();
        if (print0) {
            for (const std::size_t member : set) {
                text += raw_name(as_written(run.files[member].path));
                // Appended as a char: a string literal "\0" would append nothing. Paths cannot
                // contain a NUL, so raw names need no quoting here.
                text += '\0';
            }
            // Files a and b give a NUL b NUL NUL: a reader sees an empty name, which no file has,
            // as the end of the group.
            text += '\0';
        } else {
            // Two 64-bit numbers take at most 20 digits each; with the 17 fixed characters and the
            // final NUL that is 58 bytes.
            char header[64];
            std::snprintf(header, sizeof header, "%zu files of %" PRIu64 " bytes\n", set.size(),
                          run.files[set.front()].size);
            text += header;
            for (const std::size_t member : set) {
                text += shell_quoted(run.files[member].path);
                text += '\n';
            }
            text += '\n';
        }
        print_out(text);
    }
}

void print_json(const dups::Run& run, const std::vector<Group>& sets, const Summary& summary) {
    print_out("{\"groups\": [");
    std::string text;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        // The comma goes before each group but the first, so none trails after the last, which
        // JSON forbids.
        text = s == 0 ? "\n  " : ",\n  ";
        text += "{\"size\": " + std::to_string(run.files[sets[s].front()].size) + ", \"files\": [";
        for (std::size_t k = 0; k < sets[s].size(); ++k) {
            text += k == 0 ? "" : ", ";
            text += json_quoted(run.files[sets[s][k]].path);
        }
        text += "]}";
        print_out(text);
    }
    // With no sets the line break is left out and the array reads []. The failure count is read
    // here, after the search, so it covers the listing and the compare but not a failed write of
    // this document.
    print_out(std::string(sets.empty() ? "" : "\n") + "],\n \"summary\": {\"groups\": " +
              std::to_string(summary.groups) + ", \"duplicate_files\": " + std::to_string(summary.repeats) +
              ", \"wasted_bytes\": " + std::to_string(summary.wasted) +
              ", \"confirmed\": " + (run.confirm ? "true" : "false") +
              ", \"failures\": " + std::to_string(run.failures.load()) + "}}\n");
}

} // namespace

int run_dups(const Arguments& arguments) {
    Options options;
    const FlagOption known[] = {
        {"no-confirm", 0, &options.no_confirm}, {"print0", '0', &options.print0},
        {"json", 0, &options.json},             {"summary-stdout", 0, &options.summary_stdout},
        {"quiet", 'q', &options.quiet},
    };
    const CommandLine line = read_command_line(command, arguments, known);
    // Help is answered before the operands are checked, so it works without a folder.
    if (line.outcome == CommandLine::Outcome::help) {
        print_out(help_text);
        return finish_output() ? exit_ok : exit_failed;
    }
    if (line.outcome == CommandLine::Outcome::usage) {
        return exit_usage;
    }
    if (line.operands.empty()) {
        report_usage_error(command, "no folder given");
        return exit_usage;
    }
    if (options.json && options.print0) {
        report_usage_error(command, "--json and --print0 exclude each other");
        return exit_usage;
    }
    // Unset and empty both become an empty string, which means no pause.
    std::string pause = take_environment_variable(pause_variable).value_or(std::string());
    if (!pause.empty() && pause != compare_pause) {
        for (char& c : pause) { // shown as typed, but never a control character
            c = c >= ' ' && c <= '~' ? c : '?';
        }
        report_usage_error(command, std::string(pause_variable) + " names no pause point: '" + pause +
                                        "' (it takes " + compare_pause + ")");
        return exit_usage;
    }
    if (options.quiet) {
        silence_progress();
    }
    dups::Run run;
    run.confirm = !options.no_confirm;
    // Any non-empty value left here equals compare_pause, as others were turned away above.
    run.pause_before_compare = !pause.empty();
    // Folders are listed in the order given, which sets the order of the file indices. One that
    // fails does not stop the rest.
    for (const auto& folder : line.operands) {
        list(run, folder);
    }
    const std::vector<Group> sets = find_sets(run);
    Summary summary;
    for (const auto& set : sets) {
        ++summary.groups;
        // Every set has at least two files, so the subtraction cannot wrap. A set of 3 files of
        // 1000 bytes adds 2 repeats and 2000 wasted bytes.
        summary.repeats += set.size() - 1;
        summary.wasted += run.files[set.front()].size * (set.size() - 1);
    }
    // The JSON document carries its own summary, so --summary-stdout changes nothing in this
    // branch.
    if (options.json) {
        print_json(run, sets, summary);
    } else {
        print_text(run, sets, options.print0);
        char line_text[160];
        std::snprintf(line_text, sizeof line_text, "%zu groups, %zu duplicate files, %" PRIu64 " bytes wasted (%s)%s\n",
                      summary.groups, summary.repeats, summary.wasted, megabytes(summary.wasted).c_str(),
                      run.confirm ? "" : "; not confirmed byte for byte");
        if (options.summary_stdout) {
            print_out(line_text);
        } else {
            // Standard output then holds nothing but groups, which matters to a program that
            // splits --print0 output at the NULs.
            std::fputs(line_text, stderr);
        }
    }
    // Called whether or not files failed, so that the output is finished either way. Finding
    // duplicates, or none, does not change the exit status.
    const bool written = finish_output();
    return !written || run.failures > 0 ? exit_failed : exit_ok;
}

} // namespace vesk::cli
